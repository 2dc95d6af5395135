// The files of enterprise mode that only the core reads or writes (they hold the master's private key, and the
// child's node secret, pin and offline cache).
#pragma once

namespace kalvenor::enterprise_control {

inline constexpr const char* kMasterKeyFileName = "enterprise-master-key.pem";
inline constexpr const char* kChildFileName = "enterprise-child.json";

}  // namespace kalvenor::enterprise_control
