// SHA-256 digests of small texts the tests download, as published in a manifest.
#pragma once

#include <string_view>

namespace kestrun::testing_digests {

// SHA-256 of "abc" and of "xyz".
inline constexpr std::string_view ABC =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
inline constexpr std::string_view XYZ =
    "3608bca1e44ea6c4d268eb6db02260269892c0b42b86bbf1e77a6fa16c3c9282";

}  // namespace kestrun::testing_digests
