// What the stand-in calls itself, its one provider and its default model.
#pragma once

#include <cstdint>

namespace standin {

inline constexpr const char* kVersionLine = "brel 0.26.8-standin (stand-in agent)";
inline constexpr std::uint64_t kMaxReassembled = 67108864;
inline constexpr const char* kModelId = "standin-1";
inline constexpr const char* kProvider = "standin";
inline constexpr const char* kApi = "standin-rpc";
// Made-up prices per token, high enough that one played turn shows in cents
// in the statistics.
inline constexpr double kInputPrice = 50e-6;
inline constexpr double kOutputPrice = 150e-6;

}  // namespace standin
