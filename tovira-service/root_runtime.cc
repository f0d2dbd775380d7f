#include "tovira-service/root_runtime.h"

#include <cstdlib>
#include <unistd.h>

#include "tovira-service/messages.h"

namespace tovira::service {

namespace {

std::optional<long long> parseUid(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos)
    return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > 0xffffffffLL)
      return std::nullopt;
  }
  return value;
}

} // namespace

long long
invokingUserID(const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
    if (auto value = lookup(name)) {
      if (auto uid = parseUid(*value))
        return *uid;
    }
  }
  return -1;
}

RootRuntimeEnvironment currentRootRuntimeEnvironment() {
  RootRuntimeEnvironment environment;
  environment.effectiveUid = ::geteuid();
  environment.invokingUid = invokingUserID([](const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  });
  return environment;
}

std::optional<std::filesystem::path>
allowedReloadPath(const std::string& path,
                  const std::optional<std::filesystem::path>& allowedDirectory) {
  std::error_code error;
  const auto absolute = std::filesystem::absolute(path, error);
  if (error)
    return std::nullopt;
  const auto cleaned = absolute.lexically_normal();
  if (!allowedDirectory)
    return cleaned;
  const auto directory = std::filesystem::absolute(*allowedDirectory, error);
  if (error)
    return std::nullopt;
  auto wanted = directory.lexically_normal();
  if (wanted.has_filename() == false && wanted != wanted.root_path()) {
    wanted = wanted.parent_path();
  }
  if (!cleaned.has_filename() || cleaned.parent_path() != wanted)
    return std::nullopt;
  return cleaned;
}

RootRuntime prepareRootRuntime(const RootRuntimeEnvironment& environment,
                               const std::filesystem::path& configPath) {
  RootRuntime runtime;
  if (environment.effectiveUid != environment.rootUid) {
    runtime.effectiveConfigPath = configPath;
    return runtime;
  }
  UniqueFd directory =
      ensureOwnedPrivateDirectory(environment.runtimeDirectory, environment.rootUid);

  runtime.handedFileRules.maxSize = kMaxConfigSize;
  runtime.handedFileRules.requiredOwner = environment.invokingUid;
  std::string text = readHandedFile(configPath, runtime.handedFileRules);

  CreatedFile copy = createExclusiveFile(environment.runtimeDirectory, ".toviraservice-", ".yaml",
                                         directory.get());
  const std::string tempName = copy.path.filename().string();
  try {
    writeAll(copy.fd.get(), text, copy.path);
    if (::fsync(copy.fd.get()) != 0) {
      throw ServiceError(systemErrorText("sync", copy.path.string(), errno));
    }
    if (::close(copy.fd.release()) != 0) {
      throw ServiceError(systemErrorText("close", copy.path.string(), errno));
    }
    if (::renameat(directory.get(), tempName.c_str(), directory.get(), kRuntimeConfigName) != 0) {
      throw ServiceError(systemErrorText("rename", copy.path.string(), errno));
    }
  } catch (...) {
    copy.fd.reset();
    ::unlinkat(directory.get(), tempName.c_str(), 0);
    throw;
  }

  runtime.configText = std::move(text);
  runtime.runtimeDirectory = environment.runtimeDirectory;
  runtime.effectiveConfigPath = environment.runtimeDirectory / kRuntimeConfigName;
  runtime.allowedReloadDirectory = std::filesystem::absolute(configPath).parent_path();
  return runtime;
}

} // namespace tovira::service
