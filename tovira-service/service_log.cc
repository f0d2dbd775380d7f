#include "tovira-service/service_log.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace tovira::service {

namespace {

// Marks an event that is already on standard error (the failure report).
constexpr const char* kReportField = "TOVIRA_REPORT";

const char* fieldValue(const GLogField* fields, gsize count, const char* key) {
  for (gsize i = 0; i < count; ++i) {
    if (std::strcmp(fields[i].key, key) == 0 && fields[i].length < 0)
      return static_cast<const char*>(fields[i].value);
  }
  return nullptr;
}

bool isServiceDomain(const char* domain) {
  return domain && std::strncmp(domain, kLogDomain, std::strlen(kLogDomain)) == 0;
}

GLogWriterOutput writeServiceLog(GLogLevelFlags level, const GLogField* fields, gsize count,
                                 gpointer) {
  // Named like the program, so "journalctl -t TOVIRAService" finds every entry.
  std::vector<GLogField> named(fields, fields + count);
  if (!fieldValue(fields, count, "SYSLOG_IDENTIFIER"))
    named.push_back({"SYSLOG_IDENTIFIER", kLogDomain, -1});
  if (g_log_writer_journald(level, named.data(), named.size(), nullptr) == G_LOG_WRITER_HANDLED)
    return G_LOG_WRITER_HANDLED;
  const char* domain = fieldValue(fields, count, "GLIB_DOMAIN");
  if (!isServiceDomain(domain) || fieldValue(fields, count, kReportField))
    return G_LOG_WRITER_HANDLED;
  const bool serious = (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  // Notices, information and debugging only when G_MESSAGES_DEBUG names the domain.
  if (!serious && g_log_writer_default_would_drop(G_LOG_LEVEL_DEBUG, domain))
    return G_LOG_WRITER_HANDLED;
  gchar* line = g_log_writer_format_fields(level, fields, count, FALSE);
  std::fprintf(stderr, "%s\n", line);
  std::fflush(stderr);
  g_free(line);
  return G_LOG_WRITER_HANDLED;
}

// The one line on standard error: a line break inside a value (a path, a configuration value)
// is written escaped.
std::string oneLine(const std::string& text) {
  std::string line;
  for (char c : text) {
    if (c == '\n')
      line += "\\n";
    else if (c == '\r')
      line += "\\r";
    else
      line += c;
  }
  return line;
}

} // namespace

void installServiceLog() {
  g_set_prgname("TOVIRAService");
  g_log_set_writer_func(writeServiceLog, nullptr, nullptr);
}

void logEvent(const char* domain, GLogLevelFlags level, const std::string& text) {
  g_log_structured(domain, level, "MESSAGE", "%s", text.c_str());
}

void reportFailure(const std::string& text) {
  const std::string line = oneLine(text);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  const GLogField fields[] = {
      {"GLIB_DOMAIN", kLogDomain, -1},
      {"MESSAGE", line.c_str(), -1},
      {"PRIORITY", "3", -1},
      {kReportField, "1", -1},
  };
  g_log_structured_array(G_LOG_LEVEL_WARNING, fields, G_N_ELEMENTS(fields));
}

} // namespace tovira::service
