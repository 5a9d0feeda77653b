/*
 * Deterministic value noise built from unsigned integer hashing. CellValue maps a hashed lattice
 * cell to [0, 1), ValueNoise blends the four cells around a point with eased weights, and Fractal
 * sums octaves of ValueNoise.
 */
#pragma once

#include <cmath>
#include <cstdint>

namespace kestrova::assets {

// Hash-based value noise: the same seed always gives the same pictures, on every machine.
inline std::uint32_t HashCell(int x, int y, std::uint32_t seed) {
  // Casting to uint32_t before multiplying makes negative coordinates and overflow wrap modulo
  // 2^32, so results never depend on the machine.
  std::uint32_t h = seed ^ (static_cast<std::uint32_t>(x) * 0x27d4eb2dU) ^
                    (static_cast<std::uint32_t>(y) * 0x165667b1U);
  h ^= h >> 15;
  h *= 0x2c1b3c6dU;
  h ^= h >> 12;
  h *= 0x297a2d39U;
  h ^= h >> 15;
  return h;
}

inline double CellValue(int x, int y, std::uint32_t seed) {
  // The low 24 bits divided by 2^24 give at most (2^24 − 1)/2^24, which is exact in a double.
  return (HashCell(x, y, seed) & 0xFFFFFF) / 16777216.0;
}

// Smooth noise in [0, 1).
inline double ValueNoise(double x, double y, std::uint32_t seed) {
  const double fx = std::floor(x);
  const double fy = std::floor(y);
  const int ix = static_cast<int>(fx);
  const int iy = static_cast<int>(fy);
  double tx = x - fx;
  double ty = y - fy;
  // Eases each fraction with 3t² − 2t³, which has zero slope at cell edges; for example, t = 0.25
  // becomes 0.15625.
  tx = tx * tx * (3 - 2 * tx);
  ty = ty * ty * (3 - 2 * ty);
  const double top = CellValue(ix, iy, seed) * (1 - tx) + CellValue(ix + 1, iy, seed) * tx;
  const double bottom =
      CellValue(ix, iy + 1, seed) * (1 - tx) + CellValue(ix + 1, iy + 1, seed) * tx;
  return top * (1 - ty) + bottom * ty;
}

// Fractal sum of octaves, normalised to [0, 1).
inline double Fractal(double x, double y, int octaves, std::uint32_t seed) {
  double sum = 0;
  double amplitude = 1;
  double total = 0;
  for (int octave = 0; octave < octaves; ++octave) {
    // Each octave uses its own seed (+101 per octave), doubled frequency and halved weight. With 3
    // octaves, total is 1.75.
    sum += amplitude * ValueNoise(x, y, seed + static_cast<std::uint32_t>(octave) * 101);
    total += amplitude;
    amplitude *= 0.5;
    x *= 2;
    y *= 2;
  }
  return sum / total;
}

}  // namespace kestrova::assets
