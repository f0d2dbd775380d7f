/*
 * Checks how a service message becomes the title and content shown in the interface language.
 * Known reminder kinds get fixed translated wordings, with a percentage or day count taken from
 * the service's text where the sentence needs one. If the kind is not recognised or the figure is
 * missing, the service's own default or English text is chosen by language, and an English
 * interface prefers the service's English text even for reminders. Inputs are built with a small
 * helper, and the last test goes through a message record instead.
 */
#include "l10n/system_messages.h"

#include "models/account_commerce_records.h"

#include <string>

#include <gtest/gtest.h>

using namespace tovira;

namespace {

// The parameters run from content to title, while the struct starts with the title, so mind the
// order in new calls. Whatever is left out is empty and counts as not supplied.
SystemMessageTexts message(std::string_view kind, std::string_view content,
                           std::string_view contentEn = "", std::string_view title = "",
                           std::string_view titleEn = "") {
  return {
      .title = title, .content = content, .titleEn = titleEn, .contentEn = contentEn, .kind = kind};
}

TEST(SystemMessages, ReminderKindsGetTheFixedTitleInEveryLanguage) {
  struct Case {
    std::string_view kind;
    std::string_view language;
    std::string_view title;
  };
  // A language tag is reduced to its first part, split at a hyphen or an underscore. French has no
  // wording here and gets the English one.
  const Case cases[] = {
      {"alert:traffic", "zh", "流量即将用尽"},
      {"alert:traffic", "es-ES", "El tráfico está a punto de agotarse"},
      {"alert:traffic:queued", "pt", "O tráfego está quase esgotado"},
      {"alert:traffic:queued", "id", "Kuota hampir habis"},
      {"alert:expiry", "en", "Plan is about to expire"},
      {"alert:expiry:queued", "es", "El plan está a punto de caducar"},
      {"alert:expiry", "pt_BR", "O plano está prestes a expirar"},
      {"alert:expiry", "id", "Paket akan segera berakhir"},
      {"alert:subscription:resolved", "zh-CN", "套餐状态已更新"},
      {"alert:subscription:resolved", "fr", "Plan status updated"},
      {"alert:subscription:resolved", "es", "Estado del plan actualizado"},
      {"alert:subscription:resolved", "pt", "Status do plano atualizado"},
      {"alert:subscription:resolved", "id", "Status paket diperbarui"},
      // Plain kinds are matched leniently, queued and resolved ones only exactly.
      {"  ALERT:Traffic \n", "id", "Kuota hampir habis"},
      {"ALERT:TRAFFIC:QUEUED", "es", "服务标题"},
      {"alert:subscription:resolved ", "zh", "服务标题"},
  };
  for (const auto& c : cases) {
    // The service's title fills the default slot and the English one stays empty. A row that
    // expects "服务标题" therefore shows that its kind was not recognised, even for Spanish.
    auto texts = message(c.kind, "", "", "服务标题");
    EXPECT_EQ(localizedMessageTitle(texts, c.language), c.title) << c.kind << " " << c.language;
  }
}

TEST(SystemMessages, EnglishInterfaceShowsTheServicesEnglishTextsUnchanged) {
  // The English content states a figure, "about 3%", that could be re-worded, so the expectations
  // below show that the service's English text wins over the fixed wording.
  auto texts = message("alert:traffic", "您的套餐剩余流量已不足 5%（约 3%）",
                       "Only about 3% left, hurry!", "流量提醒", "Heads up");
  EXPECT_EQ(localizedMessageTitle(texts, "en-GB"), "Heads up");
  EXPECT_EQ(localizedMessageContent(texts, "en"), "Only about 3% left, hurry!");
  // Without English texts the re-wording applies in English as well.
  auto chineseOnly = message("alert:traffic", "您的套餐剩余流量已不足 5%（约 3%）");
  EXPECT_EQ(localizedMessageTitle(chineseOnly, "en"), "Traffic is almost used up");
  // The content holds two percentages, but only the 3 follows "约", so the 5 is not taken for the
  // figure.
  EXPECT_EQ(localizedMessageContent(chineseOnly, "en"),
            "Your plan has less than 5% traffic remaining (about 3%). Renew or upgrade to avoid "
            "interruption.");
}

TEST(SystemMessages, TrafficReminderCarriesThePercentageOver) {
  // A decimal comma becomes a point; the English text is searched before the default one.
  auto comma = message("alert:traffic", "您的套餐剩余流量约 3,5%，请及时续费");
  EXPECT_EQ(localizedMessageContent(comma, "zh"),
            "您的套餐剩余流量已不足 5%（约 3.5%），请及时续费或升级套餐，以免服务中断。");
  // The two contents disagree, 4 against 2.25, so the result tells which one was read. The
  // no-break space after "About" and the blank before the percent sign must both be accepted.
  auto both = message("alert:traffic", "剩余约 4%", "About\u00a02.25 % left");
  EXPECT_EQ(localizedMessageContent(both, "es"),
            "A tu plan le queda menos del 5 % de tráfico (aprox. 2.25 %). Renueva o mejora el "
            "plan para evitar interrupciones.");
  EXPECT_EQ(localizedMessageContent(both, "pt"),
            "Seu plano tem menos de 5% de tráfego restante (cerca de 2.25%). Renove ou faça "
            "upgrade para evitar interrupções.");
  EXPECT_EQ(localizedMessageContent(both, "id"),
            "Sisa kuota paket Anda kurang dari 5% (sekitar 2.25%). Perpanjang atau tingkatkan "
            "paket agar layanan tidak terputus.");
  // The queued kind has its own sentences but finds its percentage in the same way.
  auto queued = message("alert:traffic:queued", "剩余约 1%");
  EXPECT_EQ(localizedMessageContent(queued, "en"),
            "Your current plan has less than 5% traffic remaining (about 1%). If the current "
            "traffic runs out first, the queued plan will activate automatically right away; "
            "otherwise it will start at its scheduled time.");
  EXPECT_EQ(localizedMessageContent(queued, "zh"),
            "当前套餐剩余流量不足 5%（约 1%）。若当前流量提前用尽，待生效套餐将立即自动启用；否则按"
            "预定时间启用。");
}

TEST(SystemMessages, ExpiryReminderAgreesWithTheDayCountExceptWhenQueued) {
  struct Case {
    std::string_view kind;
    std::string_view content;
    std::string_view language;
    std::string_view expected;
  };
  // A count of 1 takes the singular, "1 día" or "1 day", but the queued Spanish sentence keeps "1
  // días". The unit matches in any case, the blanks around the number are optional, and a minus
  // sign is carried over, so "约 -2 天" gives "-2 hari".
  const Case cases[] = {
      {"alert:expiry", "约 1 天后到期", "es",
       "Tu plan caduca en aproximadamente 1 día. Renueva a tiempo para evitar interrupciones."},
      {"alert:expiry", "约 3 天后到期", "es",
       "Tu plan caduca en aproximadamente 3 días. Renueva a tiempo para evitar interrupciones."},
      {"alert:expiry", "expires in about 1 DAY", "en",
       "Your plan expires in about 1 day. Renew in time to avoid interruption."},
      {"alert:expiry", "约1天", "pt",
       "Seu plano expira em cerca de 1 dia. Renove a tempo para evitar interrupções."},
      {"alert:expiry", "约 -2 天", "id",
       "Paket Anda akan berakhir dalam sekitar -2 hari. Perpanjang tepat waktu agar layanan "
       "tidak terputus."},
      {"alert:expiry", "约 1 天", "zh", "您的套餐将在约 1 天后到期，请及时续费以免服务中断。"},
      {"alert:expiry:queued", "约 1 天后到期", "es",
       "Tu plan actual caduca en aproximadamente 1 días. Ya tienes un plan en espera que se "
       "activará automáticamente a la hora programada. No es necesario renovar de nuevo por este "
       "vencimiento."},
      {"alert:expiry:queued", "约 5 天", "pt",
       "Seu plano atual expira em cerca de 5 dias. Você já tem um plano na fila que será "
       "ativado automaticamente no horário programado. Não é necessário renovar novamente por "
       "este vencimento."},
  };
  for (const auto& c : cases) {
    // The content goes into the default slot with no English text beside it. With an English text,
    // the row for "en" would show that text instead of the re-wording.
    EXPECT_EQ(localizedMessageContent(message(c.kind, c.content), c.language), c.expected)
        << c.kind << " / " << c.content << " / " << c.language;
  }
}

TEST(SystemMessages, ResolvedReminderHasItsFixedContent) {
  // The old content states no figure, and this kind needs none, so it is replaced all the same.
  auto texts = message("alert:subscription:resolved", "旧提醒", "");
  EXPECT_EQ(localizedMessageContent(texts, "zh"),
            "这条套餐提醒已不再适用，请查看当前套餐和待生效套餐了解最新状态。");
  EXPECT_EQ(localizedMessageContent(texts, "en"),
            "This plan reminder no longer applies. View your current and queued plans for the "
            "latest status.");
  EXPECT_EQ(localizedMessageContent(texts, "id"),
            "Pengingat paket ini tidak lagi berlaku. Lihat paket saat ini dan paket antrean untuk "
            "status terbaru.");
}

// Without a figure a reminder is treated like an ordinary message: Chinese takes the default text,
// the other languages take the English one, or the default text if the English one is empty.
TEST(SystemMessages, ReminderWithoutAFigureFallsBackToTheServicesTexts) {
  struct Case {
    std::string_view kind;
    std::string_view content;
    std::string_view contentEn;
    std::string_view language;
    std::string_view expected;
  };
  const Case cases[] = {
      // No "about"/"约" before the figure, or no unit after it: no figure.
      {"alert:traffic", "剩余 3%", "3% left", "es", "3% left"},
      {"alert:traffic", "剩余 3%", "", "pt", "剩余 3%"},
      {"alert:expiry", "约 3 小时", "about 3 hours", "zh", "约 3 小时"},
      {"alert:expiry:queued", "约 天", "", "id", "约 天"},
      // An upper-case queued kind is not queued; as a plain kind it is unknown.
      {"ALERT:TRAFFIC:QUEUED", "约 3%", "about 3%", "id", "about 3%"},
      {"ALERT:TRAFFIC:QUEUED", "约 3%", "about 3%", "zh", "约 3%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(localizedMessageContent(message(c.kind, c.content, c.contentEn), c.language),
              c.expected)
        << c.kind << " / " << c.language;
  }
  // A percentage pattern skips an earlier "about" that has no figure.
  EXPECT_EQ(localizedMessageContent(message("alert:traffic", "about now, about 7 %"), "en"),
            "Your plan has less than 5% traffic remaining (about 7%). Renew or upgrade to avoid "
            "interruption.");
}

TEST(SystemMessages, OrdinaryMessagesPreferTheInterfaceLanguagesOwnText) {
  auto both = message("", "默认内容", "English content", "默认标题", "English title");
  EXPECT_EQ(localizedMessageTitle(both, "zh"), "默认标题");
  EXPECT_EQ(localizedMessageContent(both, "zh"), "默认内容");
  EXPECT_EQ(localizedMessageTitle(both, "es"), "English title");
  EXPECT_EQ(localizedMessageContent(both, "id"), "English content");

  // A text made only of blanks counts as missing, so the other language's text is shown instead of
  // an empty line. This works in both directions.
  auto chineseBlank = message("notice", " ", "English content", "  ", "English title");
  EXPECT_EQ(localizedMessageTitle(chineseBlank, "zh"), "English title");
  EXPECT_EQ(localizedMessageContent(chineseBlank, "zh"), "English content");
  auto englishBlank = message("notice", "默认内容", " ", "默认标题", "");
  EXPECT_EQ(localizedMessageTitle(englishBlank, "en"), "默认标题");
  EXPECT_EQ(localizedMessageContent(englishBlank, "pt"), "默认内容");
  // With nothing to fall back on, the result is an empty string.
  EXPECT_EQ(localizedMessageTitle(message("notice", "", "", "", ""), "zh"), "");
}

TEST(SystemMessages, FigureComesFromTheFirstTextThatStatesOne) {
  using detail::_systemMessageMetric;
  using detail::SystemMessageFigure;
  // The first text has no figure, so the second one decides: "4,75" becomes "4.75" and the 9 in
  // the third is never used. The ideographic space after "约" counts as a blank.
  const std::string_view texts[] = {"no figure here", "约\u30004,75 %", "about 9%"};
  EXPECT_EQ(_systemMessageMetric(texts, SystemMessageFigure::percentage), "4.75");
  // The figures here are percentages, and the unit has to match, so no day count is found.
  EXPECT_EQ(_systemMessageMetric(texts, SystemMessageFigure::dayCount), std::nullopt);
  // Both texts state a day count and the earlier one wins.
  const std::string_view days[] = {"ABOUT 12 Days", "约 3 天"};
  EXPECT_EQ(_systemMessageMetric(days, SystemMessageFigure::dayCount), "12");
  // A percentage may not be negative, although a day count may.
  const std::string_view negativePercent[] = {"about -3%"};
  EXPECT_EQ(_systemMessageMetric(negativePercent, SystemMessageFigure::percentage), std::nullopt);
  // A decimal point needs a digit after it. Neither text may be read as a plain 3.
  const std::string_view trailingPoint[] = {"about 3.%", "about 3. %"};
  EXPECT_EQ(_systemMessageMetric(trailingPoint, SystemMessageFigure::percentage), std::nullopt);
}

} // namespace

namespace {

TEST(SystemMessages, MessageRecordsShowTheirReWordedTexts) {
  MessageInfo info;
  info.title = "流量提醒";
  info.content = "您的套餐剩余流量已不足 5%（约 3%）";
  info.kind = "alert:traffic";
  EXPECT_EQ(localizedMessageTitle(info, "pt"), "O tráfego está quase esgotado");
  // Compared with the result for separate texts, so that the two ways of calling cannot drift
  // apart.
  EXPECT_EQ(localizedMessageContent(info, "zh"),
            localizedMessageContent(message("alert:traffic", info.content), "zh"));
  // Only the kind changes. As an ordinary message without an English title, the record shows its
  // default title even in Spanish.
  info.kind = "notice";
  EXPECT_EQ(localizedMessageTitle(info, "es"), "流量提醒");
}

} // namespace
