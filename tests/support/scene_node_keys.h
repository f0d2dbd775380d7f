#pragma once

// The fixed test keys of the demo node's VLESS/REALITY and Hysteria2 variants: the stand-in names
// them in the manifest it serves, and the node core a test starts serves them. Test-only keys,
// known to everyone who reads this file.

namespace tovira::testing {

inline constexpr const char* kSceneNodeUuid = "752a1010-fc6e-41c8-85e4-32e7a0bca321";
inline constexpr const char* kSceneNodeFlow = "xtls-rprx-vision";
// An X25519 key pair as the core writes it (`generate reality-keypair`).
inline constexpr const char* kRealityPrivateKey = "8GVCz0SZskl00mVMZeM4zy_xclHNJLCCY4hOBoe_8n0";
inline constexpr const char* kRealityPublicKey = "VbnJU-ZrjBPLn0X5tKqDzQWUeCU0_BtDb4tluIXY7EE";
inline constexpr const char* kRealityShortId = "6ba85179e30d4fc2";
inline constexpr const char* kRealityServerName = "node.tovira.test";
inline constexpr const char* kHysteria2Password = "demo-hysteria2-secret";

} // namespace tovira::testing
