// The compiled application configuration: fixed at build time, never read from disk.
#pragma once

namespace kalvenor::shell {

inline constexpr const char* kDisplayName = "Kalvenor";
inline constexpr const char* kVersion = "1.2.11";
inline constexpr const char* kIdentifier = "com.kalvenor.desktop";
inline constexpr const char* kMainWindowLabel = "main";
inline constexpr int kMainWindowWidth = 1200;
inline constexpr int kMainWindowHeight = 800;

// The page's origin inside the desktop shell. Never change scheme or host: the web view's local storage is
// keyed by them.
inline constexpr const char* kAppScheme = "kalvenor";
inline constexpr const char* kAppOrigin = "kalvenor://app";
inline constexpr const char* kDevServerOrigin = "http://127.0.0.1:1421";

// The event that tells the page the operator asked to close its window.
inline constexpr const char* kCloseRequestedEvent = "kalvenor://close-requested";

}  // namespace kalvenor::shell
