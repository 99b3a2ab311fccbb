#pragma once
// Launcher of the kernel file reflection_prefix_filter: geometric support and field power of
// (reflection prefix, edge) pairs, decided in one kernel. Pointers are device addresses of n
// elements each, in the order of the Python arguments.

namespace tarnel::channel::native_ext {

// Writes support[i] = 1 when the prefix end (source) lies off the edge line (perpendicular
// distance above 1e-6) and in front of either face (face product at least -1e-6), and
// power_ok[i] = 1 when, for a supported pair, the field power after spreading over the distance
// from the edge origin exceeds power_threshold; 0 otherwise and for inactive pairs. Returns at
// once for n < 1; throws std::runtime_error "reflection_prefix_filter_kernel launch: ..." when
// the launch fails. Does not synchronise.
void reflection_prefix_filter(
    const int *active, const float *source_x, const float *source_y, const float *source_z,
    const float *edge_origin_x, const float *edge_origin_y, const float *edge_origin_z,
    const float *edge_dir_x, const float *edge_dir_y, const float *edge_dir_z,
    const float *edge_n0_x, const float *edge_n0_y, const float *edge_n0_z,
    const float *edge_n1_x, const float *edge_n1_y, const float *edge_n1_z,
    const float *field_re_x, const float *field_im_x, const float *field_re_y,
    const float *field_im_y, const float *field_re_z, const float *field_im_z, float amplitude,
    float power_threshold, int n, int *support, int *power_ok);

}  // namespace tarnel::channel::native_ext
