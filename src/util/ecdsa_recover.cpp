// Public-key recovery for ECDSA P-256: from a signature (r, s) and the signed bytes, the points
// Q = r^-1 (s R - e G) for each point R whose x is r (or r + n). The arithmetic is ours, the same
// in both builds (BCrypt has none to offer), and only ever meets public values, so it is written
// to be plain, not constant-time. Nothing here vouches for a signature: each candidate is handed
// to the system's cryptography as a key (public_key), and a caller that wants to know a
// signature is valid asks the system's verify().
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/ecdsa.h"
#include "util/sha256.h"

namespace kestrun::ecdsa {

namespace {

// 256-bit numbers as four 64-bit limbs, the lowest first.
using U256 = std::array<std::uint64_t, 4>;
using u128 = unsigned __int128;

constexpr U256 from_words(std::uint64_t w3, std::uint64_t w2, std::uint64_t w1, std::uint64_t w0) {
  return U256{w0, w1, w2, w3};
}

// The curve (FIPS 186-4, D.1.2.3): y^2 = x^3 - 3x + b over the field of P, group order N.
constexpr U256 P =
    from_words(0xffffffff00000001, 0x0000000000000000, 0x00000000ffffffff, 0xffffffffffffffff);
constexpr U256 N =
    from_words(0xffffffff00000000, 0xffffffffffffffff, 0xbce6faada7179e84, 0xf3b9cac2fc632551);
constexpr U256 B =
    from_words(0x5ac635d8aa3a93e7, 0xb3ebbd55769886bc, 0x651d06b0cc53b0f6, 0x3bce3c3e27d2604b);
constexpr U256 GX =
    from_words(0x6b17d1f2e12c4247, 0xf8bce6e563a440f2, 0x77037d812deb33a0, 0xf4a13945d898c296);
constexpr U256 GY =
    from_words(0x4fe342e2fe1a7f9b, 0x8ee7eb4a7c0f9e16, 0x2bce33576b315ece, 0xcbb6406837bf51f5);

int compare(const U256& a, const U256& b) {
  for (int i = 3; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

bool is_zero(const U256& a) { return (a[0] | a[1] | a[2] | a[3]) == 0; }

// a + b, and the carry out.
std::uint64_t add_to(U256& out, const U256& a, const U256& b) {
  u128 carry = 0;
  for (int i = 0; i < 4; ++i) {
    carry += static_cast<u128>(a[i]) + b[i];
    out[i] = static_cast<std::uint64_t>(carry);
    carry >>= 64;
  }
  return static_cast<std::uint64_t>(carry);
}

// a - b, and the borrow out.
std::uint64_t sub_from(U256& out, const U256& a, const U256& b) {
  std::uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
    out[i] = static_cast<std::uint64_t>(d);
    borrow = static_cast<std::uint64_t>(d >> 64) & 1;
  }
  return borrow;
}

U256 from_bytes(std::string_view big_endian) {
  U256 out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const auto byte = static_cast<std::uint8_t>(big_endian[i]);
    out[3 - i / 8] |= static_cast<std::uint64_t>(byte) << (8 * (7 - i % 8));
  }
  return out;
}

std::string to_bytes(const U256& a) {
  std::string out(32, '\0');
  for (std::size_t i = 0; i < 32; ++i) {
    out[i] = static_cast<char>((a[3 - i / 8] >> (8 * (7 - i % 8))) & 0xff);
  }
  return out;
}

// Arithmetic modulo an odd m below 2^256, on numbers in Montgomery form (a R mod m, R = 2^256).
class Field {
 public:
  explicit Field(const U256& m) : m_(m) {
    // -m^-1 mod 2^64 by Newton's iteration: each step doubles the bits that are right.
    std::uint64_t inv = 1;
    for (int i = 0; i < 6; ++i) inv *= 2 - m[0] * inv;
    m_inv_ = ~inv + 1;
    // R^2 mod m: 1 doubled 512 times.
    U256 r{1, 0, 0, 0};
    for (int i = 0; i < 512; ++i) r = add(r, r);
    r2_ = r;
  }

  const U256& modulus() const { return m_; }

  // (a + b) mod m for a, b below m.
  U256 add(const U256& a, const U256& b) const {
    U256 out;
    const std::uint64_t carry = add_to(out, a, b);
    if (carry != 0 || compare(out, m_) >= 0) sub_from(out, out, m_);
    return out;
  }

  U256 sub(const U256& a, const U256& b) const {
    U256 out;
    if (sub_from(out, a, b) != 0) add_to(out, out, m_);
    return out;
  }

  // a b R^-1 mod m (the CIOS method).
  U256 mul(const U256& a, const U256& b) const {
    std::array<std::uint64_t, 6> t{};
    for (int i = 0; i < 4; ++i) {
      u128 carry = 0;
      for (int j = 0; j < 4; ++j) {
        carry += static_cast<u128>(a[j]) * b[i] + t[j];
        t[j] = static_cast<std::uint64_t>(carry);
        carry >>= 64;
      }
      carry += t[4];
      t[4] = static_cast<std::uint64_t>(carry);
      t[5] = static_cast<std::uint64_t>(carry >> 64);
      const std::uint64_t q = t[0] * m_inv_;
      carry = static_cast<u128>(q) * m_[0] + t[0];
      carry >>= 64;
      for (int j = 1; j < 4; ++j) {
        carry += static_cast<u128>(q) * m_[j] + t[j];
        t[j - 1] = static_cast<std::uint64_t>(carry);
        carry >>= 64;
      }
      carry += t[4];
      t[3] = static_cast<std::uint64_t>(carry);
      t[4] = t[5] + static_cast<std::uint64_t>(carry >> 64);
    }
    U256 out{t[0], t[1], t[2], t[3]};
    if (t[4] != 0 || compare(out, m_) >= 0) sub_from(out, out, m_);
    return out;
  }

  // Into and out of Montgomery form; `a` below m.
  U256 in(const U256& a) const { return mul(a, r2_); }
  U256 out(const U256& a) const { return mul(a, U256{1, 0, 0, 0}); }
  U256 one() const { return in(U256{1, 0, 0, 0}); }

  // a^e, a in Montgomery form, e an ordinary number.
  U256 pow(const U256& a, const U256& e) const {
    U256 result = one();
    for (int bit = 255; bit >= 0; --bit) {
      result = mul(result, result);
      if ((e[bit / 64] >> (bit % 64)) & 1) result = mul(result, a);
    }
    return result;
  }

  // a^-1 for a prime m (Fermat), a in Montgomery form and not zero.
  U256 inverse(const U256& a) const {
    U256 e;
    sub_from(e, m_, U256{2, 0, 0, 0});
    return pow(a, e);
  }

 private:
  U256 m_;
  std::uint64_t m_inv_ = 0;
  U256 r2_{};
};

const Field& field_p() {
  static const Field f(P);
  return f;
}

const Field& field_n() {
  static const Field f(N);
  return f;
}

// A point in Jacobian coordinates (X / Z^2, Y / Z^3), each in Montgomery form modulo P; Z = 0 is
// the point at infinity.
struct Point {
  U256 x{}, y{}, z{};
  bool infinity() const { return is_zero(z); }
};

// 2p, for a = -3 ("dbl-2001-b").
Point twice(const Point& p) {
  const Field& f = field_p();
  if (p.infinity() || is_zero(p.y)) return Point{};
  const U256 delta = f.mul(p.z, p.z);
  const U256 gamma = f.mul(p.y, p.y);
  const U256 beta = f.mul(p.x, gamma);
  const U256 t = f.mul(f.sub(p.x, delta), f.add(p.x, delta));
  const U256 alpha = f.add(f.add(t, t), t);
  const U256 beta4 = f.add(f.add(beta, beta), f.add(beta, beta));
  Point out;
  out.x = f.sub(f.mul(alpha, alpha), f.add(beta4, beta4));
  const U256 yz = f.add(p.y, p.z);
  out.z = f.sub(f.sub(f.mul(yz, yz), gamma), delta);
  const U256 gamma2 = f.mul(gamma, gamma);
  U256 gamma8 = f.add(gamma2, gamma2);
  gamma8 = f.add(gamma8, gamma8);
  gamma8 = f.add(gamma8, gamma8);
  out.y = f.sub(f.mul(alpha, f.sub(beta4, out.x)), gamma8);
  return out;
}

// p + q ("add-2007-bl"), doubling where the two are the same point.
Point sum(const Point& p, const Point& q) {
  const Field& f = field_p();
  if (p.infinity()) return q;
  if (q.infinity()) return p;
  const U256 z1z1 = f.mul(p.z, p.z);
  const U256 z2z2 = f.mul(q.z, q.z);
  const U256 u1 = f.mul(p.x, z2z2);
  const U256 u2 = f.mul(q.x, z1z1);
  const U256 s1 = f.mul(f.mul(p.y, q.z), z2z2);
  const U256 s2 = f.mul(f.mul(q.y, p.z), z1z1);
  const U256 h = f.sub(u2, u1);
  const U256 r_half = f.sub(s2, s1);
  if (is_zero(h)) return is_zero(r_half) ? twice(p) : Point{};
  const U256 h2 = f.add(h, h);
  const U256 i = f.mul(h2, h2);
  const U256 j = f.mul(h, i);
  const U256 r = f.add(r_half, r_half);
  const U256 v = f.mul(u1, i);
  Point out;
  out.x = f.sub(f.sub(f.mul(r, r), j), f.add(v, v));
  const U256 s1j = f.mul(s1, j);
  out.y = f.sub(f.mul(r, f.sub(v, out.x)), f.add(s1j, s1j));
  const U256 zz = f.add(p.z, q.z);
  out.z = f.mul(f.sub(f.sub(f.mul(zz, zz), z1z1), z2z2), h);
  return out;
}

// k p, k an ordinary number.
Point times(const U256& k, const Point& p) {
  Point result;
  for (int bit = 255; bit >= 0; --bit) {
    result = twice(result);
    if ((k[bit / 64] >> (bit % 64)) & 1) result = sum(result, p);
  }
  return result;
}

Point affine_point(const U256& x, const U256& y) {
  const Field& f = field_p();
  return Point{f.in(x), f.in(y), f.one()};
}

// The point's X then Y, 64 bytes; none for the point at infinity.
std::optional<std::string> xy_of(const Point& p) {
  if (p.infinity()) return std::nullopt;
  const Field& f = field_p();
  const U256 zi = f.inverse(p.z);
  const U256 zi2 = f.mul(zi, zi);
  const U256 x = f.out(f.mul(p.x, zi2));
  const U256 y = f.out(f.mul(p.y, f.mul(zi2, zi)));
  return to_bytes(x) + to_bytes(y);
}

// The two y for x on the curve (y and P - y), none when x is on no point of it.
std::optional<std::array<U256, 2>> ys_for(const U256& x) {
  const Field& f = field_p();
  const U256 mx = f.in(x);
  const U256 three = f.in(U256{3, 0, 0, 0});
  const U256 rhs = f.add(f.sub(f.mul(f.mul(mx, mx), mx), f.mul(three, mx)), f.in(B));
  // P = 3 mod 4, so a square's root is its (P + 1) / 4th power.
  U256 e;
  add_to(e, P, U256{1, 0, 0, 0});  // P + 1 fits: P is below 2^256 - 1
  for (int i = 0; i < 2; ++i) {
    e = U256{(e[0] >> 1) | (e[1] << 63), (e[1] >> 1) | (e[2] << 63), (e[2] >> 1) | (e[3] << 63),
             e[3] >> 1};
  }
  const U256 root = f.pow(rhs, e);
  if (compare(f.mul(root, root), rhs) != 0) return std::nullopt;
  const U256 y = f.out(root);
  U256 other;
  sub_from(other, P, y);
  return std::array<U256, 2>{y, is_zero(y) ? y : other};
}

}  // namespace

std::vector<PublicKey> recover(std::string_view data, std::string_view signature) {
  std::vector<PublicKey> keys;
  if (signature.size() != SIGNATURE_SIZE) return keys;
  const U256 r = from_bytes(signature.substr(0, 32));
  const U256 s = from_bytes(signature.substr(32, 32));
  if (is_zero(r) || is_zero(s) || compare(r, N) >= 0 || compare(s, N) >= 0) return keys;
  const Digest digest = [&] {
    Sha256 sha;
    sha.update(data);
    return sha.finish();
  }();
  // The digest as a number modulo N (P-256's order has as many bits as SHA-256).
  U256 e = from_bytes(std::string_view(reinterpret_cast<const char*>(digest.data()), 32));
  if (compare(e, N) >= 0) sub_from(e, e, N);

  const Field& fn = field_n();
  const U256 r_inv = fn.inverse(fn.in(r));
  const U256 u1 = fn.out(fn.mul(fn.sub(U256{}, fn.in(e)), r_inv));  // -e / r
  const U256 u2 = fn.out(fn.mul(fn.in(s), r_inv));                  // s / r
  const Point u1g = times(u1, affine_point(GX, GY));

  for (int j = 0; j < 2; ++j) {
    U256 x = r;
    if (j == 1 && (add_to(x, r, N) != 0 || compare(x, P) >= 0)) break;
    auto ys = ys_for(x);
    if (!ys) continue;
    for (const U256& y : *ys) {
      auto xy = xy_of(sum(u1g, times(u2, affine_point(x, y))));
      if (!xy) continue;
      auto key = public_key(spki_of_point(*xy));
      if (key && std::ranges::find(keys, *key) == keys.end()) keys.push_back(std::move(*key));
    }
  }
  return keys;
}

}  // namespace kestrun::ecdsa
