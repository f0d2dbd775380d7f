// The window and the tray menu name the same things with the same words: the catalogue's
// translations of the tray's items are the tray menu's own wordings.

#include <string>

#include <gtest/gtest.h>

#include "l10n/translations.h"

using namespace tovira;

namespace {

TEST(TrayWording, CatalogueUsesTheTrayMenusWordsForTheSameThings) {
  struct Row {
    const char* key;
    const char* es;
    const char* pt;
    const char* id;
    const char* zh;
  };
  // The tray menu's wordings (its status line reads "<status label>: <state>"). The Indonesian
  // mode names keep the catalogue's title case ("Aturan Cerdas" is fixed by the catalogue's
  // own table); the words are the tray's.
  const Row rows[] = {
      {"Smart Rules", "Reglas inteligentes", "Regras inteligentes", "Aturan Cerdas", "智能规则"},
      {"Global Proxy", "Proxy global", "Proxy global", "Proksi Global", "全局代理"},
      {"Full Traffic (TUN)", "Tráfico completo (TUN)", "Tráfego completo (TUN)",
       "Lalu Lintas Penuh (TUN)", "全流量代理 (TUN)"},
      {"Start on boot", "Iniciar al arrancar", "Iniciar com o sistema", "Mulai saat boot",
       "自启动"},
      {"Disconnect", "Desconectar", "Desconectar", "Putuskan", "断开连接"},
      {"Connected", "Conectado", "Conectado", "Terhubung", "已连接"},
      {"Disconnected", "Desconectado", "Desconectado", "Terputus", "未连接"},
      {"Connection status", "Estado de conexión", "Status da conexão", "Status koneksi",
       "连接状态"},
      {"Mode", "Modo", "Modo", "Mode", "模式"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(t("en", row.key), row.key);
    EXPECT_EQ(t("es", row.key), row.es) << row.key;
    EXPECT_EQ(t("pt", row.key), row.pt) << row.key;
    EXPECT_EQ(t("id", row.key), row.id) << row.key;
    EXPECT_EQ(t("zh", row.key), row.zh) << row.key;
  }
}

} // namespace
