// QUIC versions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quic::protocol {

enum class Version : uint32_t {};

inline constexpr Version Version1{0x00000001};
inline constexpr Version Version2{0x6b3343cf};
inline constexpr Version VersionUnknown{0xffffffff};
inline constexpr Version versionDraft29{0xff00001d};
inline constexpr Version gquicVersion0{0x51303030};
inline constexpr Version maxGquicVersion{0x51303439};

// Version 1, then version 2.
inline constexpr Version SupportedVersionsArray[] = {Version1, Version2};
inline constexpr std::span<const Version> SupportedVersions{SupportedVersionsArray};

// "v1", "v2", "draft-29", "unknown", "gQUIC 43", or "0x..." hex.
std::string ToString(Version v);
// "[v1 v2]".
std::string ToString(std::span<const Version> versions);

bool IsSupportedVersion(std::span<const Version> list, Version v);
bool IsValidVersion(Version v);

struct ChosenVersion {
  Version version{};
  bool found = false;
};
// The first of ours (in our order) that theirs contains.
ChosenVersion ChooseSupportedVersion(std::span<const Version> ours, std::span<const Version> theirs);

// The supported list with one reserved version (every byte of the form 0x?a)
// inserted at a random position; `supported` is not changed.
std::vector<Version> GetGreasedVersions(std::span<const Version> supported);

}  // namespace quic::protocol
