#include "reflection/reflection_prefix_filter.h"

#include <cmath>

#include "core/launch.h"
#include "core/math/constants.h"
#include "core/math/rounded.h"
#include "core/math/spreading.h"
#include "core/math/vec3.h"

namespace tarnel::channel::native_ext {
namespace {

// a . b as the y product, then the x and the z product added by fused multiply-adds: the
// filter's decisions sit on thresholds, so its sums are spelled out the same on every build.
__host__ __device__ inline float dot_y_first(Vec3 a, Vec3 b) {
  return fma_rn(a.z, b.z, fma_rn(a.x, b.x, mul_rn(a.y, b.y)));
}

__host__ __device__ inline Vec3 load(const float *x, const float *y, const float *z, int i) {
  return {x[i], y[i], z[i]};
}

__global__ void reflection_prefix_filter_kernel(
    const int *active, const float *source_x, const float *source_y, const float *source_z,
    const float *edge_origin_x, const float *edge_origin_y, const float *edge_origin_z,
    const float *edge_dir_x, const float *edge_dir_y, const float *edge_dir_z,
    const float *edge_n0_x, const float *edge_n0_y, const float *edge_n0_z,
    const float *edge_n1_x, const float *edge_n1_y, const float *edge_n1_z,
    const float *field_re_x, const float *field_im_x, const float *field_re_y,
    const float *field_im_y, const float *field_re_z, const float *field_im_z, float amplitude,
    float power_threshold, int n, int *support, int *power_ok) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  if (active[i] == 0) {
    support[i] = 0;
    power_ok[i] = 0;
    return;
  }
  const Vec3 source = load(source_x, source_y, source_z, i);
  const Vec3 origin = load(edge_origin_x, edge_origin_y, edge_origin_z, i);
  const Vec3 e = load(edge_dir_x, edge_dir_y, edge_dir_z, i);  // not normalised
  const Vec3 d = vec3_sub(source, origin);
  const float s = dot_y_first(d, e);
  const Vec3 p = {sub_rn(d.x, mul_rn(s, e.x)), sub_rn(d.y, mul_rn(s, e.y)),
                  sub_rn(d.z, mul_rn(s, e.z))};
  const float a0 = dot_y_first(p, load(edge_n0_x, edge_n0_y, edge_n0_z, i));
  const float a1 = dot_y_first(p, load(edge_n1_x, edge_n1_y, edge_n1_z, i));
  const float r = sqrtf(fmaxf(dot_y_first(p, p), 0.0f));
  // Ordered comparisons: a NaN distance or face product fails its test.
  const bool supported = r > kDegenerate && (a0 >= -kDegenerate || a1 >= -kDegenerate);
  support[i] = supported ? 1 : 0;
  if (!supported) {
    power_ok[i] = 0;
    return;
  }
  const Vec3 to_origin = vec3_sub(origin, source);
  const float distance = sqrtf(dot_y_first(to_origin, to_origin));
  const float a = reflection_prefix_amplitude(amplitude, distance);
  float sum = mul_rn(field_im_x[i], field_im_x[i]);
  sum = fma_rn(field_re_x[i], field_re_x[i], sum);
  sum = fma_rn(field_re_y[i], field_re_y[i], sum);
  sum = fma_rn(field_im_y[i], field_im_y[i], sum);
  sum = fma_rn(field_re_z[i], field_re_z[i], sum);
  sum = fma_rn(field_im_z[i], field_im_z[i], sum);
  const float power = mul_rn(a, mul_rn(a, sum));
  power_ok[i] = power > power_threshold ? 1 : 0;
}

}  // namespace

void reflection_prefix_filter(
    const int *active, const float *source_x, const float *source_y, const float *source_z,
    const float *edge_origin_x, const float *edge_origin_y, const float *edge_origin_z,
    const float *edge_dir_x, const float *edge_dir_y, const float *edge_dir_z,
    const float *edge_n0_x, const float *edge_n0_y, const float *edge_n0_z,
    const float *edge_n1_x, const float *edge_n1_y, const float *edge_n1_z,
    const float *field_re_x, const float *field_im_x, const float *field_re_y,
    const float *field_im_y, const float *field_re_z, const float *field_im_z, float amplitude,
    float power_threshold, int n, int *support, int *power_ok) {
  if (n < 1) return;
  // Work of a candidate (core/launch.h): its support test against the edge's two faces and its
  // power, some hundred operations.
  constexpr unsigned long long kCandidateWork = 96;
  MORVANE_LAUNCH_1D_WORK(reflection_prefix_filter_kernel, n, kCandidateWork, active, source_x,
                         source_y, source_z, edge_origin_x, edge_origin_y, edge_origin_z,
                         edge_dir_x, edge_dir_y, edge_dir_z, edge_n0_x, edge_n0_y, edge_n0_z,
                         edge_n1_x, edge_n1_y, edge_n1_z, field_re_x, field_im_x, field_re_y,
                         field_im_y, field_re_z, field_im_z, amplitude, power_threshold, n, support,
                         power_ok);
}

}  // namespace tarnel::channel::native_ext
