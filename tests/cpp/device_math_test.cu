// The shared device routines where C++ is the natural place to test them: coefficient table
// orientation, bit identity of the shadow-boundary weight across kernels, the normalisation
// and fallback rules, the reflection kernels' non-finite rules, and the CPU layer's remainder
// that the phase reduction takes in place of fmod; the transition function's packets against
// its scalar form.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/launch.h"
#include "core/math/boersma_coefficients.h"
#include "core/math/complex.h"
#include "core/math/constants.h"
#include "core/math/reflection_coefficients.h"
#include "core/math/transition_function.h"
#include "core/math/vec3.h"
#include "core/math/wedge.h"

using namespace tarnel::channel::native_ext;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

unsigned bits_of(float x) {
  unsigned u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

void expect_same_bits(Vec3 a, Vec3 b) {
  EXPECT_EQ(bits_of(a.x), bits_of(b.x));
  EXPECT_EQ(bits_of(a.y), bits_of(b.y));
  EXPECT_EQ(bits_of(a.z), bits_of(b.z));
}

// Two kernels that reach the weight from different surroundings: one from kL given, one that
// forms kL itself and does other arithmetic around the call.
__global__ void isb_weight_only_kernel(const float *kl, const float *beta, float n, float *weight,
                                       int count) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= count) return;
  weight[i] = isb_transition_weight(kl[i], beta[i], n).weight;
}

__global__ void isb_statistics_kernel(const float *k, const float *s, const float *s_prime,
                                      const float *beta, float n, float *weight, float *f_re,
                                      float *f_im, int count) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= count) return;
  const float kl = radio_map_distance_parameter(k[i], s[i], s_prime[i]);
  const IsbTransitionWeight r = isb_transition_weight(kl, beta[i], n);
  weight[i] = r.weight;
  f_re[i] = r.weight * r.transition.re;  // a weighted sum's term
  f_im[i] = r.transition.im;
}

TEST(BoersmaCoefficients, OrientationValues) {
  EXPECT_EQ(boersma_a().coefficient[0], 1.595769140f);
  EXPECT_EQ(boersma_b().coefficient[0], -0.000000033f);
  EXPECT_EQ(boersma_c().coefficient[0], 0.0f);
  EXPECT_EQ(boersma_d().coefficient[0], 0.199471140f);
  EXPECT_EQ(boersma_a().coefficient[11], 0.034404779f);
  EXPECT_EQ(boersma_d().coefficient[11], 0.000838386f);
  // The two entries that circulating copies of the table get wrong.
  EXPECT_EQ(boersma_a().coefficient[2], -6.808568854f);
  EXPECT_EQ(boersma_b().coefficient[2], -0.000092810f);
}

TEST(IsbTransitionWeight, SameBitsInEveryKernel) {
  const int count = 5000;
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> wavenumber(1.0f, 300.0f), distance(0.06f, 200.0f),
      angle(-6.3f, 6.3f);
  std::vector<float> k(count), s(count), s_prime(count), beta(count), kl(count);
  for (int i = 0; i < count; ++i) {
    k[i] = wavenumber(rng);
    s[i] = distance(rng);
    s_prime[i] = distance(rng);
    beta[i] = i % 10 == 0 ? kPi : angle(rng);  // some on the shadow boundary of n = 2
    kl[i] = radio_map_distance_parameter(k[i], s[i], s_prime[i]);
  }
  std::vector<float> weight_a(count), weight_b(count), f_re(count), f_im(count);
  MORVANE_LAUNCH_1D(isb_weight_only_kernel, count, kl.data(), beta.data(), 2.0f, weight_a.data(), count);
  MORVANE_LAUNCH_1D(isb_statistics_kernel, count, k.data(), s.data(), s_prime.data(), beta.data(), 2.0f,
                    weight_b.data(), f_re.data(), f_im.data(), count);
  for (int i = 0; i < count; ++i) {
    const IsbTransitionWeight direct = isb_transition_weight(kl[i], beta[i], 2.0f);
    ASSERT_EQ(bits_of(weight_a[i]), bits_of(weight_b[i])) << i;
    ASSERT_EQ(bits_of(weight_a[i]), bits_of(direct.weight)) << i;
    ASSERT_EQ(bits_of(f_re[i]), bits_of(direct.weight * direct.transition.re)) << i;
    ASSERT_EQ(bits_of(f_im[i]), bits_of(direct.transition.im)) << i;
  }
}

TEST(SafeNormalize, FallbackAndGuard) {
  const Vec3 fallback{0.0f, 0.0f, 1.0f};
  expect_same_bits(safe_normalize(Vec3{0.0f, 0.0f, 0.0f}, {7.0f, 8.0f, 9.0f}), {7.0f, 8.0f, 9.0f});
  expect_same_bits(safe_normalize(Vec3{3.0f, 0.0f, 0.0f}, fallback), {3.0f / (3.0f + 1e-10f), 0.0f, 0.0f});
  expect_same_bits(safe_normalize(Vec3{5e-7f, 5e-7f, 0.0f}, fallback), fallback);  // |v| ~ 7.1e-7
  expect_same_bits(safe_normalize(Vec3{2e-6f, 0.0f, 0.0f}, fallback), {2e-6f / (2e-6f + 1e-10f), 0.0f, 0.0f});
  // A NaN squared length gives norm 0 (device max ignores NaN): the fallback.
  expect_same_bits(safe_normalize(Vec3{kNaN, 1.0f, 0.0f}, fallback), fallback);
}

TEST(SafeNormalize, SecondApplicationChangesOnlyTheLastBits) {
  std::mt19937 rng(4);
  std::normal_distribution<float> normal(0.0f, 10.0f);
  for (int i = 0; i < 1000; ++i) {
    const Vec3 once = safe_normalize(Vec3{normal(rng), normal(rng), normal(rng)}, {0.0f, 0.0f, 1.0f});
    const Vec3 twice = safe_normalize(once, {0.0f, 0.0f, 1.0f});
    EXPECT_NEAR(twice.x, once.x, 3e-7f);
    EXPECT_NEAR(twice.y, once.y, 3e-7f);
    EXPECT_NEAR(twice.z, once.z, 3e-7f);
  }
}

TEST(SafeNormalize, TangentIsTheDerivativeOfTheNormalisedVector) {
  std::mt19937 rng(8);
  std::normal_distribution<double> normal(0.0, 3.0);
  for (int i = 0; i < 1000; ++i) {
    const double v[3] = {normal(rng), normal(rng), normal(rng)};
    const double dv[3] = {normal(rng), normal(rng), normal(rng)};
    const Vec3 vf{float(v[0]), float(v[1]), float(v[2])}, dvf{float(dv[0]), float(dv[1]), float(dv[2])};
    // d(v / |v|) = dv / |v| - v (v . dv) / |v|^3, in double from the float inputs
    const double w[3] = {vf.x, vf.y, vf.z}, dw[3] = {dvf.x, dvf.y, dvf.z};
    const double n = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    const double along = (w[0] * dw[0] + w[1] * dw[1] + w[2] * dw[2]) / (n * n * n);
    const Vec3 got = safe_normalize_tangent(vf, dvf);
    const double expected[3] = {dw[0] / n - w[0] * along, dw[1] / n - w[1] * along, dw[2] / n - w[2] * along};
    const double scale = std::sqrt(dw[0] * dw[0] + dw[1] * dw[1] + dw[2] * dw[2]) / n;
    EXPECT_NEAR(got.x, expected[0], 1e-6 * scale);
    EXPECT_NEAR(got.y, expected[1], 1e-6 * scale);
    EXPECT_NEAR(got.z, expected[2], 1e-6 * scale);
  }
  // Where the fallback is taken the tangent is zero.
  expect_same_bits(safe_normalize_tangent(Vec3{1e-7f, 0.0f, 0.0f}, {1.0f, 2.0f, 3.0f}), {0.0f, 0.0f, 0.0f});
}

TEST(FallbackAxis, ZUnlessNearTheZAxis) {
  const Vec3 y{0.0f, 1.0f, 0.0f}, z{0.0f, 0.0f, 1.0f};
  const struct {
    Vec3 d, axis;
  } cases[] = {
      {{0.0f, 0.0f, 1.0f}, y},   {{1.0f, 0.0f, 0.0f}, z},        {{0.0f, 0.0f, -1.0f}, y},
      {{0.0f, 0.5f, 0.9f}, y},   {{0.0f, 0.5f, -0.9f}, y},       // |d_z| = 0.9f is not below 0.9f
      {{0.0f, 0.5f, 0.8999999f}, z}, {{0.0f, 0.0f, kNaN}, y},  // NaN is not below 0.9
  };
  for (const auto &c : cases) expect_same_bits(fallback_axis(c.d), c.axis);
}

TEST(AxisProjections, ArePerpendicularToTheDirection) {
  std::mt19937 rng(2);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (int i = 0; i < 1000; ++i) {
    const Vec3 d = safe_normalize(Vec3{normal(rng), normal(rng), normal(rng)}, {0.0f, 0.0f, 1.0f});
    for (const Vec3 p : {b_perp(d), x_perp(d), y_perp(d)}) EXPECT_NEAR(dot(p, d), 0.0f, 3e-7f);
    // b-perp is the last resort: it never vanishes for a unit direction.
    EXPECT_GT(norm(b_perp(d)), 0.4f);
  }
}

TEST(ComplexQuotient, GuardedDenominator) {
  const Complex q = complex_div_guarded(Complex{1.0f, 2.0f}, {3.0f, 4.0f});
  EXPECT_NEAR(q.re, 0.44f, 1e-7f);
  EXPECT_NEAR(q.im, 0.08f, 1e-7f);
  const Complex zero = complex_div_guarded(Complex{1.0f, -2.0f}, {0.0f, 0.0f});
  EXPECT_EQ(zero.re, 0.0f);
  EXPECT_EQ(zero.im, 0.0f);
}

TEST(ReflectionNonFiniteRules, ForwardKernelsZeroEachComponent) {
  const FresnelCoefficients r = zero_nonfinite_components(FresnelCoefficients{{kNaN, 0.5f}, {-kInf, kInf}});
  EXPECT_EQ(r.te.re, 0.0f);
  EXPECT_EQ(r.te.im, 0.5f);
  EXPECT_EQ(r.tm.re, 0.0f);
  EXPECT_EQ(r.tm.im, 0.0f);
}

TEST(ReflectionNonFiniteRules, TangentKernelsZeroATangentWithItsCoefficient) {
  const struct {
    Complex value, tangent, value_after, tangent_after;
  } cases[] = {
      {{0.5f, kNaN}, {1.0f, 2.0f}, {0.0f, 0.0f}, {0.0f, 0.0f}},   // value not finite: both
      {{0.5f, 0.25f}, {kInf, 2.0f}, {0.5f, 0.25f}, {0.0f, 0.0f}}, // tangent alone
      {{0.5f, 0.25f}, {1.0f, 2.0f}, {0.5f, 0.25f}, {1.0f, 2.0f}}, // finite: unchanged
  };
  for (const auto &c : cases) {
    Complex value = c.value, tangent = c.tangent;
    zero_nonfinite_with_tangent(value, tangent);
    EXPECT_EQ(value.re, c.value_after.re);
    EXPECT_EQ(value.im, c.value_after.im);
    EXPECT_EQ(tangent.re, c.tangent_after.re);
    EXPECT_EQ(tangent.im, c.tangent_after.im);
  }
  // Both coefficients and tangents of a NaN gain, through the combined rule.
  const FresnelCoefficientsWithTangent r = zero_nonfinite_with_tangents(
      fresnel_reflection_coefficients_tangent(0.5f, 1.0f, 4.0f, 1.0f, 0.0f, kNaN, 1e9f));
  for (const Complex z : {r.value.te, r.value.tm, r.tangent.te, r.tangent.tm}) {
    EXPECT_EQ(z.re, 0.0f);
    EXPECT_EQ(z.im, 0.0f);
  }
}

// The phases are only as good as their remainder: it must be fmod's value to the last bit,
// for the products k L that the kernels form and for every other kind of argument, most of all
// next to multiples of the divisor, where the quotient's estimate is off by one.
TEST(HostRemainder, IsFmodToTheLastBit) {
  std::mt19937_64 rng(5);
  const std::vector<double> special = {0.0, -0.0, 1e-310, -1e-310, 1e300, -1e300,
                                       std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity(),
                                       std::numeric_limits<double>::quiet_NaN()};
  std::uniform_real_distribution<float> k(-600.0f, 600.0f), length(0.0f, 3000.0f);
  std::uniform_real_distribution<double> divisor(1e-3, 1e3);
  const double ys[] = {kTwoPiDouble, 1.0, 0.1, divisor(rng), divisor(rng), 1e-300, 0.0, -1.0};
  for (const double y : ys) {
    std::vector<double> xs = special;
    for (int i = 0; i < 30000; ++i)  // k L as wrap_phase_2pi forms it
      xs.push_back(static_cast<double>(k(rng)) * static_cast<double>(length(rng)));
    for (int i = 0; i < 30000; ++i) {  // a multiple of y give or take a few units in the last place
      double x = std::ldexp(static_cast<double>(rng() % 1000000), static_cast<int>(rng() % 40)) * y;
      for (int u = static_cast<int>(rng() % 7) - 3; u != 0; u += u < 0 ? 1 : -1)
        x = std::nextafter(x, u < 0 ? 0.0 : 1e308);
      xs.push_back(rng() % 2 ? x : -x);
    }
    for (int i = 0; i < 30000; ++i) {  // any finite double
      const uint64_t b = (rng() & ~(uint64_t{0x7FF} << 52)) | (uint64_t{rng() % 0x7FF} << 52);
      double x;
      std::memcpy(&x, &b, sizeof x);
      xs.push_back(x);
    }
    for (const double x : xs) {
      const double want = std::fmod(x, y), got = morvane::host::fmod_positive_divisor(x, y);
      if (std::isnan(want)) {
        ASSERT_TRUE(std::isnan(got)) << x << " mod " << y;
        continue;
      }
      ASSERT_EQ(std::memcmp(&want, &got, sizeof want), 0) << std::hexfloat << x << " mod " << y
                                                          << ": " << got << " for " << want;
    }
  }
}

// The packet form of the Fresnel integrals and the transition function computes both ranges
// of Boersma's series and selects, where the scalar form branches: each lane must still get
// the scalar form's bits, in packets that mix the ranges, the limits and the guards.
TEST(TransitionLanes, EachLaneHasTheScalarFormsBits) {
  constexpr int kLanes = kLanesOf<FloatLanes>;
  std::mt19937 rng(11);
  std::vector<float> xs = {0.0f, -0.0f, 1e-12f, 1e-9f, kDegenerate, std::nextafter(kDegenerate, 0.0f),
                           std::nextafter(kDegenerate, 1.0f), 4.0f, std::nextafter(4.0f, 0.0f),
                           std::nextafter(4.0f, 5.0f), 1e30f, FLT_MAX, kInf, -kInf, kNaN, -1.0f,
                           -4.0f, -1e-7f};
  std::uniform_real_distribution<float> exponent(-14.0f, 6.0f), unit(-1.0f, 1.0f);
  for (int i = 0; i < 4000; ++i) xs.push_back((i % 4 ? 1.0f : -1.0f) * std::pow(10.0f, exponent(rng)));
  std::shuffle(xs.begin(), xs.end(), rng);
  while (xs.size() % kLanes) xs.push_back(0.5f);
  const auto same = [](float want, float got, float x, const char *what) {
    if (std::isnan(want)) EXPECT_TRUE(std::isnan(got)) << what << " at " << x;
    else EXPECT_EQ(bits_of(want), bits_of(got)) << what << " at " << x << ": " << got << " for " << want;
  };
  for (std::size_t first = 0; first < xs.size(); first += kLanes) {
    FloatLanes x, dx;
    for (int j = 0; j < kLanes; ++j) {
      x[j] = xs[first + j];
      dx[j] = unit(rng);
    }
    const FresnelPairWithDerivativeT<FloatLanes> fresnel = fresnel_integral_boersma_derivative(x);
    const FresnelPairT<FloatLanes> plain = fresnel_integral_boersma<GuardForm::kPlain>(x);
    const ComplexT<FloatLanes> floored = utd_transition_function<GuardForm::kFloored>(x);
    const ComplexT<FloatLanes> plain_t = utd_transition_function<GuardForm::kPlain>(x);
    const TransitionWithDerivativeT<FloatLanes> slope = utd_transition_function_derivative(x);
    const ComplexT<FloatLanes> weight = f_weight_transition(x);
    const TransitionWithDerivativeT<FloatLanes> tangent = f_weight_transition_tangent(x, dx);
    for (int j = 0; j < kLanes; ++j) {
      const float v = x[j];
      const FresnelPairWithDerivative f = fresnel_integral_boersma_derivative(v);
      same(f.value.c, fresnel.value.c[j], v, "C");
      same(f.value.s, fresnel.value.s[j], v, "S");
      same(f.derivative.c, fresnel.derivative.c[j], v, "dC");
      same(f.derivative.s, fresnel.derivative.s[j], v, "dS");
      const FresnelPair p = fresnel_integral_boersma<GuardForm::kPlain>(v);
      same(p.c, plain.c[j], v, "plain C");
      same(p.s, plain.s[j], v, "plain S");
      const Complex fl = utd_transition_function<GuardForm::kFloored>(v);
      same(fl.re, floored.re[j], v, "F re");
      same(fl.im, floored.im[j], v, "F im");
      const Complex pl = utd_transition_function<GuardForm::kPlain>(v);
      same(pl.re, plain_t.re[j], v, "plain F re");
      same(pl.im, plain_t.im[j], v, "plain F im");
      const TransitionWithDerivative d = utd_transition_function_derivative(v);
      same(d.derivative.re, slope.derivative.re[j], v, "F' re");
      same(d.derivative.im, slope.derivative.im[j], v, "F' im");
      const Complex w = f_weight_transition(v);
      same(w.re, weight.re[j], v, "T re");
      same(w.im, weight.im[j], v, "T im");
      const TransitionWithDerivative t = f_weight_transition_tangent(v, dx[j]);
      same(t.value.re, tangent.value.re[j], v, "T re (tangent kernel)");
      same(t.value.im, tangent.value.im[j], v, "T im (tangent kernel)");
      same(t.derivative.re, tangent.derivative.re[j], v, "dT re");
      same(t.derivative.im, tangent.derivative.im[j], v, "dT im");
    }
  }
}

}  // namespace
