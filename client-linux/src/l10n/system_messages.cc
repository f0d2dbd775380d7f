/*
 * Chooses the title and content under which a service message appears in the interface language.
 * English readers get the service's English text when there is one; otherwise the kind is tried
 * against the built-in sentences, first the queued and resolved kinds, then the plain reminders,
 * and whatever they do not cover falls back to the service's own text. Traffic and expiry contents
 * need a figure, which a small scanner lifts out of the service's text and `withFigure` or the
 * expiry reminder sets into the translated sentence. Without a figure the built-in content is not
 * used, though the built-in title still is.
 */
#include "l10n/system_messages.h"

#include "models/json_readers.h"

#include <algorithm>
#include <array>

#include "l10n/translations.h"

namespace tovira {
namespace {

// Texts per interface language, in the order en, es, pt, id, zh.
using PerLanguage = std::array<std::string_view, 5>;

// A figure's sentence: the text before the figure and the text after it.
struct FigureSentence {
  // Both halves are indexed by the same language. The unit belongs to `after`, with each
  // language's own spacing, so the figure is inserted bare.
  PerLanguage before;
  PerLanguage after;
};

// The plain traffic and expiry kinds are compared with lowered text, so these constants must stay
// in lower case.
constexpr std::string_view kTrafficKind = "alert:traffic";
constexpr std::string_view kExpiryKind = "alert:expiry";
constexpr std::string_view kQueuedTrafficKind = "alert:traffic:queued";
constexpr std::string_view kQueuedExpiryKind = "alert:expiry:queued";
constexpr std::string_view kResolvedKind = "alert:subscription:resolved";

constexpr PerLanguage kTrafficTitle = {
    "Traffic is almost used up", "El tráfico está a punto de agotarse",
    "O tráfego está quase esgotado", "Kuota hampir habis", "流量即将用尽"};
constexpr PerLanguage kExpiryTitle = {"Plan is about to expire", "El plan está a punto de caducar",
                                      "O plano está prestes a expirar",
                                      "Paket akan segera berakhir", "套餐即将到期"};
constexpr PerLanguage kResolvedTitle = {"Plan status updated", "Estado del plan actualizado",
                                        "Status do plano atualizado", "Status paket diperbarui",
                                        "套餐状态已更新"};

constexpr PerLanguage kResolvedContent = {
    "This plan reminder no longer applies. View your current and queued plans for the latest "
    "status.",
    "Este aviso del plan ya no es válido. Consulta tus planes actuales y en espera para ver el "
    "estado más reciente.",
    "Este lembrete do plano não se aplica mais. Veja seus planos atuais e na fila para conferir o "
    "status mais recente.",
    "Pengingat paket ini tidak lagi berlaku. Lihat paket saat ini dan paket antrean untuk status "
    "terbaru.",
    "这条套餐提醒已不再适用，请查看当前套餐和待生效套餐了解最新状态。"};

constexpr FigureSentence kQueuedTrafficContent = {
    {"Your current plan has less than 5% traffic remaining (about ",
     "Al plan actual le queda menos del 5 % de tráfico (aprox. ",
     "O plano atual tem menos de 5% de tráfego restante (cerca de ",
     "Sisa kuota paket saat ini kurang dari 5% (sekitar ", "当前套餐剩余流量不足 5%（约 "},
    {"%). If the current traffic runs out first, the queued plan will activate automatically "
     "right away; otherwise it will start at its scheduled time.",
     " %). Si el tráfico actual se agota antes, el plan en espera se activará automáticamente de "
     "inmediato; de lo contrario, comenzará a la hora programada.",
     "%). Se o tráfego atual se esgotar antes, o plano na fila será ativado automaticamente de "
     "imediato; caso contrário, começará no horário programado.",
     "%). Jika kuota saat ini habis lebih dulu, paket antrean akan langsung aktif otomatis; jika "
     "tidak, paket akan aktif sesuai jadwal.",
     "%）。若当前流量提前用尽，待生效套餐将立即自动启用；否则按预定时间启用。"}};

constexpr FigureSentence kQueuedExpiryContent = {
    {"Your current plan expires in about ", "Tu plan actual caduca en aproximadamente ",
     "Seu plano atual expira em cerca de ", "Paket saat ini akan berakhir dalam sekitar ",
     "当前套餐将在约 "},
    {" days. You already have a queued plan, which will activate automatically at its scheduled "
     "start time. No additional renewal is needed for this expiry.",
     " días. Ya tienes un plan en espera que se activará automáticamente a la hora programada. No "
     "es necesario renovar de nuevo por este vencimiento.",
     " dias. Você já tem um plano na fila que será ativado automaticamente no horário programado. "
     "Não é necessário renovar novamente por este vencimento.",
     " hari. Anda sudah memiliki paket antrean yang akan aktif otomatis sesuai jadwal. Tidak perlu "
     "memperpanjang lagi untuk masa berlaku ini.",
     " 天后到期。您已有待生效套餐，将按预定时间自动生效，本次到期无需重复续费。"}};

constexpr FigureSentence kTrafficContent = {
    {"Your plan has less than 5% traffic remaining (about ",
     "A tu plan le queda menos del 5 % de tráfico (aprox. ",
     "Seu plano tem menos de 5% de tráfego restante (cerca de ",
     "Sisa kuota paket Anda kurang dari 5% (sekitar ", "您的套餐剩余流量已不足 5%（约 "},
    {"%). Renew or upgrade to avoid interruption.",
     " %). Renueva o mejora el plan para evitar interrupciones.",
     "%). Renove ou faça upgrade para evitar interrupções.",
     "%). Perpanjang atau tingkatkan paket agar layanan tidak terputus.",
     "%），请及时续费或升级套餐，以免服务中断。"}};

// The expiry reminder's day word agrees with the figure in English, Spanish and Portuguese;
// Indonesian and Chinese have no plural.
constexpr PerLanguage kExpiryBefore = {
    "Your plan expires in about ", "Tu plan caduca en aproximadamente ",
    "Seu plano expira em cerca de ", "Paket Anda akan berakhir dalam sekitar ", "您的套餐将在约 "};
// Indonesian and Chinese repeat one word in both tables so that the choice between singular and
// plural needs no special case for them.
constexpr PerLanguage kExpiryDaySingular = {" day", " día", " dia", " hari", " 天"};
constexpr PerLanguage kExpiryDayPlural = {" days", " días", " dias", " hari", " 天"};
// Continues directly after the day word, so each text brings its own punctuation; in Chinese " 天"
// and "后到期" join into one phrase.
constexpr PerLanguage kExpiryRest = {
    ". Renew in time to avoid interruption.", ". Renueva a tiempo para evitar interrupciones.",
    ". Renove a tempo para evitar interrupções.",
    ". Perpanjang tepat waktu agar layanan tidak terputus.", "后到期，请及时续费以免服务中断。"};

// The position in `kAppLanguages` is used directly as an index into the text tables, so that list
// has to keep the order en, es, pt, id, zh. An unknown language gets index 0, English.
std::size_t languageIndex(std::string_view language) {
  auto it = std::find(kAppLanguages.begin(), kAppLanguages.end(), language);
  return it == kAppLanguages.end() ? 0 : static_cast<std::size_t>(it - kAppLanguages.begin());
}

// Evens out blanks and ASCII case, so " Alert:Traffic " is recognised as "alert:traffic".
std::string plainKind(std::string_view kind) {
  std::string lowered(detail::trimView(kind));
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

bool isBlank(std::string_view text) {
  return detail::trimView(text).empty();
}

// The service's own text: Chinese readers get the default text first, everyone else the
// English one first.
std::string serviceText(std::string_view language, std::string_view defaultText,
                        std::string_view englishText) {
  // Each side falls back to the other when its first choice is blank; the result is blank only if
  // both texts are.
  if (language == "zh")
    return std::string(isBlank(defaultText) ? englishText : defaultText);
  return std::string(isBlank(englishText) ? defaultText : englishText);
}

std::string withFigure(const FigureSentence& sentence, std::size_t index, std::string_view figure) {
  std::string text(sentence.before[index]);
  text += figure;
  text += sentence.after[index];
  return text;
}

// White space as the figure patterns know it (ECMAScript's \s).
std::size_t spaceLength(std::string_view text, std::size_t at) {
  // Several of these characters take more than one byte, so the caller is given the length to skip
  // and not a yes or no; 0 means there is no white space at `at`.
  static constexpr std::string_view kSpaces[] = {
      "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u00a0", "\u1680", "\u2000",
      "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009",
      "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000", "\ufeff"};
  std::string_view rest = text.substr(at);
  for (std::string_view space : kSpaces) {
    if (rest.starts_with(space))
      return space.size();
  }
  return 0;
}

std::size_t skipSpaces(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    std::size_t length = spaceLength(text, at);
    if (length == 0)
      break;
    at += length;
  }
  return at;
}

// `word` must be lower case, as only the text is lowered. `at` may not lie beyond the end, because
// the unsigned subtraction would wrap. This is a prefix test, so "day" also accepts "days".
bool wordAt(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size())
    return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i])
      return false;
  }
  return true;
}

// Checks the bounds itself, so callers may ask about the position just past the end.
bool isDigit(std::string_view text, std::size_t at) {
  return at < text.size() && text[at] >= '0' && text[at] <= '9';
}

std::size_t skipDigits(std::string_view text, std::size_t at) {
  while (isDigit(text, at))
    ++at;
  return at;
}

// The figure of the leftmost "about|约 <figure> %|day|天" in `text`.
std::optional<std::string> findFigure(std::string_view text, detail::SystemMessageFigure figure) {
  constexpr std::string_view kAbout = "about";
  constexpr std::string_view kAboutZh = "约";
  constexpr std::string_view kDayZh = "天";
  // Tries each byte as a possible start. A candidate that fails at the number or the unit is
  // dropped and the search moves on: "about an hour, about 2 days" gives "2".
  for (std::size_t start = 0; start < text.size(); ++start) {
    std::size_t at;
    if (wordAt(text, start, kAbout)) {
      at = start + kAbout.size();
    } else if (text.substr(start).starts_with(kAboutZh)) {
      at = start + kAboutZh.size();
    } else {
      continue;
    }
    at = skipSpaces(text, at);
    const std::size_t figureStart = at;
    // Only a day count may carry a minus sign, and the sign stays part of the figure.
    if (figure == detail::SystemMessageFigure::dayCount && at < text.size() && text[at] == '-') {
      ++at;
    }
    if (!isDigit(text, at))
      continue;
    at = skipDigits(text, at);
    // A separator belongs to the number only when a digit follows it, so a full stop or comma
    // after the number is not swallowed.
    if (figure == detail::SystemMessageFigure::percentage && at < text.size() &&
        (text[at] == '.' || text[at] == ',') && isDigit(text, at + 1)) {
      at = skipDigits(text, at + 1);
    }
    const std::size_t figureEnd = at;
    at = skipSpaces(text, at);
    // The unit tells the wanted figure from other numbers in the text: "about 3 days" is passed
    // over when a percentage is sought. The day word may follow in English or Chinese.
    const bool unitFollows = figure == detail::SystemMessageFigure::percentage
                                 ? at < text.size() && text[at] == '%'
                                 : wordAt(text, at, "day") || text.substr(at).starts_with(kDayZh);
    if (!unitFollows)
      continue;
    std::string value(text.substr(figureStart, figureEnd - figureStart));
    // A decimal comma becomes a point, so "about 4,5 %" yields "4.5".
    std::replace(value.begin(), value.end(), ',', '.');
    return value;
  }
  return std::nullopt;
}

} // namespace

std::string localizedMessageTitle(const SystemMessageTexts& message, std::string_view language) {
  const std::string_view code = normalizeAppLanguage(language);
  // The service's English text is specific to the message and is preferred to a built-in sentence;
  // a blank one lets English go through the same steps as the other languages.
  if (code == "en" && !isBlank(message.titleEn))
    return std::string(message.titleEn);
  if (auto title = detail::_queuedSystemMessageTitle(message.kind, code)) {
    return std::string(*title);
  }
  if (auto title = detail::_localizedSystemMessageTitle(message.kind, code)) {
    return std::string(*title);
  }
  return serviceText(code, message.title, message.titleEn);
}

std::string localizedMessageContent(const SystemMessageTexts& message, std::string_view language) {
  const std::string_view code = normalizeAppLanguage(language);
  if (code == "en" && !isBlank(message.contentEn))
    return std::string(message.contentEn);
  // The English text is searched for a figure first, then the default one. The order matters only
  // when both contain a figure.
  const std::array<std::string_view, 2> texts = {message.contentEn, message.content};
  if (auto content = detail::_queuedSystemMessageContent(message.kind, code, texts)) {
    return *content;
  }
  // Reached also when a queued kind had no readable figure; the plain kinds do not match it, so it
  // ends with the service's text.
  if (auto content = detail::_localizedSystemMessageContent(message.kind, code, texts)) {
    return *content;
  }
  return serviceText(code, message.content, message.contentEn);
}

std::string localizedMessageTitle(const MessageInfo& message, std::string_view language) {
  // The braces fill `SystemMessageTexts` by position, so their order must follow its fields: both
  // default texts, both English ones, then the kind.
  return localizedMessageTitle(
      {message.title, message.content, message.titleEn, message.contentEn, message.kind}, language);
}

std::string localizedMessageContent(const MessageInfo& message, std::string_view language) {
  return localizedMessageContent(
      {message.title, message.content, message.titleEn, message.contentEn, message.kind}, language);
}

} // namespace tovira

namespace tovira::detail {

// The returned view points into the constant tables and so outlives the call and its arguments.
std::optional<std::string_view> _queuedSystemMessageTitle(std::string_view kind,
                                                          std::string_view language) {
  // The queued and resolved kinds are recognised only exactly as the service sends them.
  const std::size_t index = languageIndex(language);
  if (kind == kResolvedKind)
    return kResolvedTitle[index];
  if (kind == kQueuedTrafficKind)
    return kTrafficTitle[index];
  if (kind == kQueuedExpiryKind)
    return kExpiryTitle[index];
  return std::nullopt;
}

std::optional<std::string_view> _localizedSystemMessageTitle(std::string_view kind,
                                                             std::string_view language) {
  const std::string plain = plainKind(kind);
  const std::size_t index = languageIndex(language);
  if (plain == kTrafficKind)
    return kTrafficTitle[index];
  if (plain == kExpiryKind)
    return kExpiryTitle[index];
  return std::nullopt;
}

std::optional<std::string> _queuedSystemMessageContent(std::string_view kind,
                                                       std::string_view language,
                                                       std::span<const std::string_view> texts) {
  const std::size_t index = languageIndex(language);
  // The resolved text has no slot, so it is the one content here that does not depend on finding a
  // figure.
  if (kind == kResolvedKind)
    return std::string(kResolvedContent[index]);
  if (kind == kQueuedTrafficKind) {
    // A missing figure leads to none, not to a sentence with a gap, and the caller goes on to its
    // next source.
    auto figure = _systemMessageMetric(texts, SystemMessageFigure::percentage);
    if (figure)
      return withFigure(kQueuedTrafficContent, index, *figure);
  } else if (kind == kQueuedExpiryKind) {
    auto figure = _systemMessageMetric(texts, SystemMessageFigure::dayCount);
    if (figure)
      return withFigure(kQueuedExpiryContent, index, *figure);
  }
  return std::nullopt;
}

std::optional<std::string> _localizedSystemMessageContent(std::string_view kind,
                                                          std::string_view language,
                                                          std::span<const std::string_view> texts) {
  // Unlike the queued kinds, these are matched after trimming and lowering. The comparison covers
  // the whole text, so "alert:traffic:queued" is not taken for "alert:traffic".
  const std::string plain = plainKind(kind);
  const std::size_t index = languageIndex(language);
  if (plain == kTrafficKind) {
    auto figure = _systemMessageMetric(texts, SystemMessageFigure::percentage);
    if (figure)
      return withFigure(kTrafficContent, index, *figure);
  } else if (plain == kExpiryKind) {
    auto figure = _systemMessageMetric(texts, SystemMessageFigure::dayCount);
    if (figure) {
      // The figure is compared as text: only "1" takes the singular, while "0" and "-1" take the
      // plural. In English a figure of 1 gives "Your plan expires in about 1 day. Renew in time to
      // avoid interruption."
      const auto& day = *figure == "1" ? kExpiryDaySingular : kExpiryDayPlural;
      std::string text(kExpiryBefore[index]);
      text += *figure;
      text += day[index];
      text += kExpiryRest[index];
      return text;
    }
  }
  return std::nullopt;
}

std::optional<std::string> _systemMessageMetric(std::span<const std::string_view> texts,
                                                SystemMessageFigure figure) {
  // The texts are tried in the order given, and the first that contains a matching figure ends the
  // search.
  for (std::string_view text : texts) {
    if (auto value = findFigure(text, figure))
      return value;
  }
  return std::nullopt;
}

} // namespace tovira::detail
