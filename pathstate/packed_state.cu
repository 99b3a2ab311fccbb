#include "pathstate/packed_state.h"

#include "core/launch.h"

namespace tarnel::channel::native_ext {
namespace {

// Kernel records of the path-slot launch: device tables of per-slot and per-depth arrays.
struct DiffractionPathSlotKernelInputs {
  const int32_t *prefix_depth;
  const int32_t *order;
  const int32_t *const *path_edge_slots;
  const int32_t *const *inserted_depth_slots;
  const float *first_interaction_pos_x;
  const float *first_interaction_pos_y;
  const float *first_interaction_pos_z;
  const float *edge_pos_x;
  const float *edge_pos_y;
  const float *edge_pos_z;
  const float *edge_n0_x;
  const float *edge_n0_y;
  const float *edge_n0_z;
  const int32_t *edge_object_idx;
  int32_t history_size;
  int32_t n_edges;
};

struct DiffractionPathSlotKernelOutputs {
  int32_t *const *type_slots;
  float *const *vertex_x_slots;
  float *const *vertex_y_slots;
  float *const *vertex_z_slots;
  float *const *normal_x_slots;
  float *const *normal_y_slots;
  float *const *normal_z_slots;
  int32_t *const *object_slots;
};


// Row offsets are formed in 64 bits: a buffer may hold more than 2^31 words.
__device__ __forceinline__ int64_t row_offset(int64_t row, int stride) { return row * stride; }

__device__ __forceinline__ bool flag_word_set(const void *array, int i, bool as_float) {
  return as_float ? static_cast<const float *>(array)[i] != 0.0f  // NaN is non-zero
                  : static_cast<const uint8_t *>(array)[i] != 0;
}

__device__ __forceinline__ void copy_row(const uint32_t *__restrict__ src, uint32_t *__restrict__ dst,
                                         int stride) {
  MORVANE_INDEPENDENT_ITERATIONS
  for (int w = 0; w < stride; ++w) dst[w] = __ldg(src + w);
}

__global__ void pack_state_arrays_kernel(kernel_record<PackedStateCoreIn> core, float *dst, int n_states,
                                         int stride, unsigned flag_words_as_float) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n_states) return;
  uint32_t *row = reinterpret_cast<uint32_t *>(dst) + row_offset(i, stride);
  for (int w = 0; w < PACKED_CORE_FLOATS; ++w) {
    if (w == kPackedFlagWordA || w == kPackedFlagWordB) {
      const bool as_float =
          flag_words_as_float & (w == kPackedFlagWordA ? kFlagWordAIsFloat : kFlagWordBIsFloat);
      row[w] = __float_as_uint(flag_word_set(core.words[w], i, as_float) ? 1.0f : 0.0f);
    } else {
      row[w] = __ldg(static_cast<const uint32_t *>(core.words[w]) + i);
    }
  }
  for (int w = PACKED_CORE_FLOATS; w < stride; ++w) row[w] = 0u;
}

__global__ void unpack_state_arrays_kernel(const float *src, kernel_record<PackedStateCoreOut> core, int n_states,
                                           int stride) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n_states) return;
  const uint32_t *row = reinterpret_cast<const uint32_t *>(src) + row_offset(i, stride);
  for (int w = 0; w < PACKED_CORE_FLOATS; ++w)
    static_cast<uint32_t *>(core.words[w])[i] = __ldg(row + w);
}

// Host shapes of unpack and of the inserted-field gather: a coarse thread per run of output
// rows, taking them a block at a time and writing each output array contiguously for the
// block. One row's stores would otherwise go to as many arrays at once, whose starts share their
// cache sets (large allocations are page-aligned); the block's source rows stay in cache while
// its words are copied one array after another.
constexpr int kColumnBlockRows = 256;
constexpr long long kColumnRowsPerRun = 4096;

// The source row of output row i: row i itself, or indices[i] (-1 outside the source).
struct SameRows {
  __device__ int64_t row(long long i) const { return i; }
};
struct IndexedRows {
  const int32_t *indices;
  int64_t src_rows;
  __device__ int64_t row(long long i) const {
    const int32_t j = indices[i];
    return j < 0 || j >= src_rows ? -1 : j;
  }
};

// Output array w gets word words[w] of each row (0 for a row outside the source).
template <int Words> struct WordColumns {
  uint32_t *out[Words];
  int words[Words];
};

template <typename Rows, int Words>
__global__ void copy_word_columns_kernel(const float *src, Rows rows,
                                         kernel_record<WordColumns<Words>> columns, int n_out,
                                         int stride, int runs) {
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= runs) return;
  const ItemRun run = item_run(n_out, t, runs);
  const uint32_t *words = reinterpret_cast<const uint32_t *>(src);
  for (long long begin = run.begin; begin < run.end; begin += kColumnBlockRows) {
    const long long end = begin + kColumnBlockRows < run.end ? begin + kColumnBlockRows : run.end;
    for (int w = 0; w < Words; ++w) {
      uint32_t *out = columns.out[w];
      const int word = columns.words[w];
      for (long long i = begin; i < end; ++i) {
        const int64_t r = rows.row(i);
        out[i] = r < 0 ? 0u : words[row_offset(r, stride) + word];
      }
    }
  }
}

template <typename Rows, int Words>
void launch_word_columns(const char *context, const float *src, const Rows &rows,
                         const WordColumns<Words> &columns, int n_out, int stride) {
  const int runs = coarse_thread_count(n_out, kColumnRowsPerRun);
  launch_coarse<copy_word_columns_kernel<Rows, Words>>(context, runs, src, rows, columns, n_out,
                                                       stride, runs);
}

__global__ void gather_packed_states_kernel(const float *src, const int32_t *indices, float *dst,
                                            int n_out, int stride, int64_t src_rows) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n_out) return;
  const int32_t j = __ldg(indices + i);
  uint32_t *row = reinterpret_cast<uint32_t *>(dst) + row_offset(i, stride);
  if (j < 0 || j >= src_rows) {  // a row index outside the source gives a zero row
    for (int w = 0; w < stride; ++w) row[w] = 0u;
    return;
  }
  copy_row(reinterpret_cast<const uint32_t *>(src) + row_offset(j, stride), row, stride);
}

__global__ void gather_inserted_reflection_state_fields_kernel(
    const float *src, const int32_t *indices, float *word1, float *word2, float *word3,
    uint32_t *word70, uint32_t *word71, uint32_t *word72, uint32_t *word73, int n_out, int stride,
    int64_t src_rows) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n_out) return;
  const int32_t j = __ldg(indices + i);
  if (j < 0 || j >= src_rows) {  // a row index outside the source gives zeros
    word1[i] = word2[i] = word3[i] = 0.0f;
    word70[i] = word71[i] = word72[i] = word73[i] = 0u;
    return;
  }
  const uint32_t *row = reinterpret_cast<const uint32_t *>(src) + row_offset(j, stride);
  word1[i] = __uint_as_float(__ldg(row + 1));
  word2[i] = __uint_as_float(__ldg(row + 2));
  word3[i] = __uint_as_float(__ldg(row + 3));
  word70[i] = __ldg(row + 70);
  word71[i] = __ldg(row + 71);
  word72[i] = __ldg(row + 72);
  word73[i] = __ldg(row + 73);
}

__global__ void concat_packed_states_kernel(const float *const *srcs, const int32_t *offsets,
                                            float *dst, int total_rows, int n_sources, int stride) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= total_rows) return;
  // The source holding row i: the last s with offsets[s] <= i (empty sources are skipped).
  int lo = 0, hi = n_sources;
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (__ldg(offsets + mid + 1) <= i) lo = mid + 1;
    else hi = mid;
  }
  const int local_row = i - __ldg(offsets + lo);
  copy_row(reinterpret_cast<const uint32_t *>(srcs[lo]) + row_offset(local_row, stride),
           reinterpret_cast<uint32_t *>(dst) + row_offset(i, stride), stride);
}

__global__ void build_diffraction_path_slots_kernel(kernel_record<DiffractionPathSlotKernelInputs> in,
                                                    kernel_record<DiffractionPathSlotKernelOutputs> out,
                                                    int n_states, int max_depth,
                                                    bool return_geometry, int reflection_code,
                                                    int diffraction_code) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n_states) return;

  for (int d = 0; d < max_depth; ++d) {
    out.type_slots[d][i] = 0;
    if (return_geometry) {
      out.vertex_x_slots[d][i] = out.vertex_y_slots[d][i] = out.vertex_z_slots[d][i] = 0.0f;
      out.normal_x_slots[d][i] = out.normal_y_slots[d][i] = out.normal_z_slots[d][i] = 0.0f;
      out.object_slots[d][i] = -1;
    }
  }

  const int32_t prefix = in.prefix_depth ? __ldg(in.prefix_depth + i) : 0;
  const int32_t order = in.order ? __ldg(in.order + i) : 0;
  const int64_t prefix_clamped = prefix > 0 ? prefix : 0;
  const int32_t diffractions = order > 0 ? order : 0;

  for (int d = 0; d < prefix && d < max_depth; ++d) out.type_slots[d][i] = reflection_code;

  if (return_geometry && prefix >= 1 && in.first_interaction_pos_x && in.first_interaction_pos_y &&
      in.first_interaction_pos_z) {
    out.vertex_x_slots[0][i] = __ldg(in.first_interaction_pos_x + i);
    out.vertex_y_slots[0][i] = __ldg(in.first_interaction_pos_y + i);
    out.vertex_z_slots[0][i] = __ldg(in.first_interaction_pos_z + i);
  }

  const bool edge_geometry = return_geometry && in.n_edges > 0 && in.edge_pos_x && in.edge_pos_y &&
                             in.edge_pos_z && in.edge_n0_x && in.edge_n0_y && in.edge_n0_z &&
                             in.edge_object_idx;

  // Depths in 64 bits: prefix and inserted counts come from the caller unbounded.
  int64_t offset = 0;
  for (int h = 0; h < in.history_size; ++h) {
    const int64_t depth = prefix_clamped + h + offset;
    const int32_t edge = in.path_edge_slots[h] ? __ldg(in.path_edge_slots[h] + i) : -1;
    if (h < diffractions && depth < max_depth) {
      out.type_slots[depth][i] = diffraction_code;
      if (edge_geometry && edge >= 0 && edge < in.n_edges) {
        out.vertex_x_slots[depth][i] = __ldg(in.edge_pos_x + edge);
        out.vertex_y_slots[depth][i] = __ldg(in.edge_pos_y + edge);
        out.vertex_z_slots[depth][i] = __ldg(in.edge_pos_z + edge);
        out.normal_x_slots[depth][i] = __ldg(in.edge_n0_x + edge);
        out.normal_y_slots[depth][i] = __ldg(in.edge_n0_y + edge);
        out.normal_z_slots[depth][i] = __ldg(in.edge_n0_z + edge);
        out.object_slots[depth][i] = __ldg(in.edge_object_idx + edge);
      }
    }
    // Reflections inserted before the next diffraction; none after the last one.
    if (h < in.history_size - 1 && in.inserted_depth_slots && in.inserted_depth_slots[h] &&
        h + 1 < diffractions) {
      const int32_t inserted = __ldg(in.inserted_depth_slots[h] + i);
      // Only the depths below max_depth are written, so the loop is bounded by max_depth.
      const int64_t last = depth + inserted < max_depth - 1 ? depth + inserted : max_depth - 1;
      for (int64_t pos = depth + 1; pos <= last; ++pos) out.type_slots[pos][i] = reflection_code;
      if (inserted > 0) offset += inserted;
    }
  }
}

}  // namespace

// Work of a thread that copies a row of `words` words (core/launch.h).
unsigned long long row_work(int words) {
  return words > 1 ? static_cast<unsigned long long>(words) : 1;
}

void launch_pack_state_arrays(const PackedStateCoreIn &core, float *dst, int n_states, int stride,
                              unsigned flag_words_as_float) {
  if (n_states < 1) return;
  MORVANE_LAUNCH_1D_WORK(pack_state_arrays_kernel, n_states, row_work(stride), core, dst,
                         n_states, stride, flag_words_as_float);
}

void launch_unpack_state_arrays(const float *src, const PackedStateCoreOut &core, int n_states,
                                int stride, StepShape shape) {
  if (n_states < 1) return;
  if (shape == StepShape::Host) {
    WordColumns<PACKED_CORE_FLOATS> columns;
    for (int w = 0; w < PACKED_CORE_FLOATS; ++w) {
      columns.out[w] = static_cast<uint32_t *>(core.words[w]);
      columns.words[w] = w;
    }
    return launch_word_columns("unpack_state_arrays_kernel launch", src, SameRows{}, columns,
                               n_states, stride);
  }
  MORVANE_LAUNCH_1D_WORK(unpack_state_arrays_kernel, n_states, row_work(PACKED_CORE_FLOATS), src,
                         core, n_states, stride);
}

void launch_gather_packed_states(const float *src, int64_t src_rows, const int32_t *indices,
                                 float *dst, int n_out, int stride) {
  if (n_out < 1) return;
  MORVANE_LAUNCH_1D_WORK(gather_packed_states_kernel, n_out, row_work(stride), src, indices, dst,
                         n_out, stride, src_rows);
}

void launch_gather_inserted_reflection_state_fields(const float *src, int64_t src_rows,
                                                    const int32_t *indices, float *word1,
                                                    float *word2, float *word3, uint32_t *word70,
                                                    uint32_t *word71, uint32_t *word72,
                                                    uint32_t *word73, int n_out, int stride,
                                                    StepShape shape) {
  if (n_out < 1) return;
  if (shape == StepShape::Host) {
    const WordColumns<7> columns{{reinterpret_cast<uint32_t *>(word1),
                                  reinterpret_cast<uint32_t *>(word2),
                                  reinterpret_cast<uint32_t *>(word3), word70, word71, word72,
                                  word73},
                                 {1, 2, 3, 70, 71, 72, 73}};
    return launch_word_columns("gather_inserted_reflection_state_fields_kernel launch", src,
                               IndexedRows{indices, src_rows}, columns, n_out, stride);
  }
  MORVANE_LAUNCH_1D(gather_inserted_reflection_state_fields_kernel, n_out, src, indices, word1,
                    word2, word3, word70, word71, word72, word73, n_out, stride, src_rows);
}

void launch_concat_packed_states(const std::vector<uint64_t> &sources,
                                 const std::vector<int32_t> &sizes, float *dst, int stride) {
  const int n_sources = static_cast<int>(sources.size());
  if (n_sources < 1) return;
  std::vector<int32_t> offsets(static_cast<std::size_t>(n_sources) + 1, 0);
  for (int s = 0; s < n_sources; ++s) offsets[s + 1] = offsets[s] + sizes[s];
  const int total_rows = offsets[n_sources];
  if (total_rows < 1) return;
  DeviceScratch<int32_t> d_offsets = upload_scratch(offsets.data(), offsets.size(),
                                                    "malloc concat offsets", "memcpy concat offsets");
  DeviceScratch<uint64_t> d_srcs =
      upload_scratch(sources.data(), sources.size(), "malloc concat srcs", "memcpy concat srcs");
  MORVANE_LAUNCH_1D_WORK(concat_packed_states_kernel, total_rows, row_work(stride),
                         reinterpret_cast<const float *const *>(d_srcs.get()), d_offsets.get(),
                         dst, total_rows, n_sources, stride);
}

void launch_build_diffraction_path_slots(const DiffractionPathSlotTables &tables, int n_states,
                                         int max_depth, bool return_geometry,
                                         int reflection_code, int diffraction_code) {
  if (n_states < 1) return;
  const int history = tables.history_size;
  DeviceScratch<uint64_t> edge_table, inserted_table, geometry_tables[7];
  if (history >= 1)
    edge_table = upload_scratch(tables.path_edge_slots, history, "malloc path_edge_slots",
                                "memcpy path_edge_slots");
  if (history >= 2)
    inserted_table = upload_scratch(tables.inserted_depth_slots, history - 1,
                                    "malloc inserted_depth_slots", "memcpy inserted_depth_slots");
  DeviceScratch<uint64_t> type_table =
      upload_scratch(tables.type_slots, max_depth, "malloc type_slots", "memcpy type_slots");
  if (return_geometry) {
    static const char *const contexts[7][2] = {
        {"malloc vertex_x_slots", "memcpy vertex_x_slots"},
        {"malloc vertex_y_slots", "memcpy vertex_y_slots"},
        {"malloc vertex_z_slots", "memcpy vertex_z_slots"},
        {"malloc normal_x_slots", "memcpy normal_x_slots"},
        {"malloc normal_y_slots", "memcpy normal_y_slots"},
        {"malloc normal_z_slots", "memcpy normal_z_slots"},
        {"malloc object_slots", "memcpy object_slots"}};
    for (int g = 0; g < 7; ++g)
      geometry_tables[g] = upload_scratch(tables.geometry_slots[g], max_depth, contexts[g][0],
                                          contexts[g][1]);
  }

  DiffractionPathSlotKernelInputs in{};
  in.prefix_depth = tables.prefix_depth;
  in.order = tables.order;
  in.path_edge_slots = reinterpret_cast<const int32_t *const *>(edge_table.get());
  in.inserted_depth_slots = reinterpret_cast<const int32_t *const *>(inserted_table.get());
  in.first_interaction_pos_x = tables.first_interaction_pos[0];
  in.first_interaction_pos_y = tables.first_interaction_pos[1];
  in.first_interaction_pos_z = tables.first_interaction_pos[2];
  in.edge_pos_x = tables.edge_pos[0];
  in.edge_pos_y = tables.edge_pos[1];
  in.edge_pos_z = tables.edge_pos[2];
  in.edge_n0_x = tables.edge_n0[0];
  in.edge_n0_y = tables.edge_n0[1];
  in.edge_n0_z = tables.edge_n0[2];
  in.edge_object_idx = tables.edge_object_idx;
  in.history_size = history;
  in.n_edges = tables.n_edges;

  auto float_table = [&](int g) { return reinterpret_cast<float *const *>(geometry_tables[g].get()); };
  DiffractionPathSlotKernelOutputs out{};
  out.type_slots = reinterpret_cast<int32_t *const *>(type_table.get());
  out.vertex_x_slots = float_table(0);
  out.vertex_y_slots = float_table(1);
  out.vertex_z_slots = float_table(2);
  out.normal_x_slots = float_table(3);
  out.normal_y_slots = float_table(4);
  out.normal_z_slots = float_table(5);
  out.object_slots = reinterpret_cast<int32_t *const *>(geometry_tables[6].get());

  // Work of a state: every depth cleared and written, seven times over with geometry.
  const unsigned long long slot_work = (return_geometry ? 8ull : 1ull) * max_depth + history;
  MORVANE_LAUNCH_1D_WORK(build_diffraction_path_slots_kernel, n_states, slot_work, in, out,
                         n_states, max_depth, return_geometry, reflection_code, diffraction_code);
}

}  // namespace tarnel::channel::native_ext
