/*
 * Turns raw usage samples of provider accounts into per-window insights and chart series. Rows are
 * read oldest first and grouped into windows and, within them, accounts; each account is then
 * walked in time order to find growth, resets and exhaustion. A window's samples are merged by
 * time once more to get the combined peak of its accounts. The reply joins this with the provider
 * token totals: a failure there fails the reply, while missing usage history just leaves the lists
 * empty. The grouping does not sort its input, so rows must arrive in time order.
 */
#include "src/stats/provider_windows.hpp"

#include <algorithm>
#include <cmath>
#include <compare>

#include "core/text/unicode_text.hpp"
#include "core/text/utf8.hpp"
#include "src/stats/collate.hpp"
#include "src/stats/dashboards.hpp"
#include "src/stats/db.hpp"
#include "src/stats/reply_json.hpp"

namespace kestrun::stats {

namespace {

using nlohmann::json;

// The ascending order matters: later rows overwrite labels, and both the differences between
// neighbouring samples and the bucket span assume rising times.
constexpr std::string_view kUsageSql =
    "SELECT recorded_at, provider, account_key, email, account_id, limit_id, label, "
    "window_label, used_fraction, status\n\t\t\t FROM usage_history WHERE recorded_at >= ? "
    "ORDER BY recorded_at ASC";

// Column positions by name, looked up once per statement so that a long read does not repeat the
// search for each row.
struct UsageColumns {
  std::optional<int> recorded_at, provider, account_key, email, account_id, limit_id, label,
      window_label, used_fraction, status;
  explicit UsageColumns(sqlite3_stmt* s)
      : recorded_at(find_column(s, "recorded_at")),
        provider(find_column(s, "provider")),
        account_key(find_column(s, "account_key")),
        email(find_column(s, "email")),
        account_id(find_column(s, "account_id")),
        limit_id(find_column(s, "limit_id")),
        label(find_column(s, "label")),
        window_label(find_column(s, "window_label")),
        used_fraction(find_column(s, "used_fraction")),
        status(find_column(s, "status")) {}
};

// Provider and model names as valid UTF-8.
std::optional<std::string> lossy_text_at(sqlite3_stmt* row, std::optional<int> column) {
  auto text = text_at(row, column);
  if (!text) return std::nullopt;
  return utf8_lossy(*text);
}

// Fields used as keys or base labels fall back to empty text. The optional ones stay absent, so an
// unknown used fraction is not mistaken for 0.
UsageRow read_row(sqlite3_stmt* row, const UsageColumns& c) {
  UsageRow r;
  r.recorded_at = real_at(row, c.recorded_at).value_or(0.0);
  r.provider = lossy_text_at(row, c.provider).value_or("");
  r.account_key = lossy_text_at(row, c.account_key).value_or("");
  r.email = lossy_text_at(row, c.email);
  r.account_id = lossy_text_at(row, c.account_id);
  r.limit_id = lossy_text_at(row, c.limit_id).value_or("");
  r.label = lossy_text_at(row, c.label).value_or("");
  r.window_label = lossy_text_at(row, c.window_label);
  r.used_fraction = real_at(row, c.used_fraction);
  r.status = lossy_text_at(row, c.status);
  return r;
}

// Either sign is enough, the status text or a fraction of at least 0.999. A row with neither value
// counts as not exhausted.
bool is_exhausted(const UsageRow& r) {
  return (r.status && *r.status == "exhausted") || (r.used_fraction && *r.used_fraction >= 0.999);
}

bool present(const std::optional<std::string>& s) {
  return s && !s->empty();
}

// With window label "5h", both "a:primary" and "a:secondary" become "a:5h", so a window keeps its
// key when it moves between the two slots. Without a label, or with another ending, the limit id
// is the key as it stands.
std::string window_key(const UsageRow& r) {
  if (present(r.window_label)) {
    for (std::string_view suffix : {std::string_view(":primary"), std::string_view(":secondary")}) {
      if (r.limit_id.ends_with(suffix)) {
        return r.limit_id.substr(0, r.limit_id.size() - suffix.size()) + ":" + *r.window_label;
      }
    }
  }
  return r.limit_id;
}

// "Plan" with window label "Weekly" becomes "Plan · Weekly", while "weekly limit" stays as it is,
// because it already contains the word when case is ignored.
std::string window_label(const UsageRow& r) {
  if (present(r.window_label) &&
      to_lower_full(r.label).find(to_lower_full(*r.window_label)) == std::string::npos) {
    return r.label + " \u00B7 " + *r.window_label;
  }
  return r.label;
}

struct UsageAccount {
  std::string key;
  std::string label;
  std::vector<UsageRow> rows;
};

struct UsageWindow {
  std::string provider;
  std::string key;
  std::string label;
  std::vector<UsageAccount> accounts;
};

struct Point {
  std::optional<double> used_fraction;
  double time = 0;
  bool exhausted = false;
};

// One point per time bucket, the highest (the later on a tie), when there are
// more than kMaxSeriesPoints.
std::vector<Point> reduce_points(std::vector<Point> points) {
  if (points.size() <= kMaxSeriesPoints) return points;
  const double t0 = points.front().time, t1 = points.back().time;
  // A span of 1,000,000 ms gives buckets of 2,500 ms. The minimum of 1 avoids dividing by zero
  // when the points share one time. A point exactly at the end can open one more bucket, so 401
  // points may remain.
  const double width = std::max(std::ceil((t1 - t0) / static_cast<double>(kMaxSeriesPoints)), 1.0);
  std::vector<Point> kept;
  double current = -1;
  for (Point& p : points) {
    const double index = std::floor((p.time - t0) / width);
    // The first point never matches the start value -1, so `kept` has an element by the time
    // back() is used below. A point with a NaN index is kept on its own.
    if (index != current || std::isnan(index) || std::isnan(current)) {
      kept.push_back(std::move(p));
      current = index;
      continue;
    }
    // An unknown fraction ranks as -1, so a known 0 in the same bucket replaces it. The winner
    // brings its own time and exhausted flag.
    const double v = p.used_fraction.value_or(-1.0);
    const double w = kept.back().used_fraction.value_or(-1.0);
    if (v >= w) kept.back() = std::move(p);
  }
  return kept;
}

json point_json(const Point& p) {
  return {{"exhausted", p.exhausted},
          {"timestamp", json_number(p.time)},
          {"usedFraction", p.used_fraction ? json_number(*p.used_fraction) : json(nullptr)}};
}

// The sort keys of a reply item: a missing or non-string value is empty.
const std::string& string_field(const json& item, const char* key) {
  // Static because the function returns a reference, which must outlive the call.
  static const std::string kEmpty;
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get_ref<const std::string&>() : kEmpty;
}

double real_field(const json& item, const char* key) {
  auto it = item.find(key);
  return it != item.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

UsageRow read_usage_history(sqlite3_stmt* row) {
  // Looks the columns up on each call; read_usage_rows does so once for its whole statement.
  return read_row(row, UsageColumns(row));
}

std::int64_t usage_hour_floor(std::optional<std::int64_t> since) {
  if (!since) return 0;
  constexpr std::int64_t kHour = 3'600'000;
  std::int64_t q = *since / kHour;
  // Division truncates toward zero, so negative times need one step down: -1 gives q = 0, then -1,
  // and the result -3,600,000. A positive 5,400,000 gives 3,600,000 without it.
  if (*since % kHour != 0 && *since < 0) --q;
  return q * kHour;
}

std::vector<UsageRow> read_usage_rows(const std::filesystem::path& agent_db,
                                      std::optional<std::int64_t> since) {
  // Usage history is an extra: without it (no file, no table, a failed
  // statement) the windows are simply empty.
  std::vector<UsageRow> rows;
  auto db = open_db_readonly(agent_db);
  if (!db) return rows;
  auto stmt = Statement::prepare(db->get(), kUsageSql);
  if (!stmt || !stmt->bind_int64(1, usage_hour_floor(since))) return rows;
  const UsageColumns columns(stmt->get());
  while (true) {
    auto more = stmt->step();
    // A failure midway drops the rows already read, so a partial history is not returned as if it
    // were whole.
    if (!more) return {};
    if (!*more) break;
    rows.push_back(read_row(stmt->get(), columns));
  }
  return rows;
}

// Works in two passes: the first moves the rows into windows and accounts, the second derives the
// series and insights from them. Windows and accounts stay in order of first appearance until the
// final sorts.
ProviderWindows stats_provider_windows(std::vector<UsageRow> rows,
                                       const std::map<std::string, double>& provider_tokens) {
  std::vector<UsageWindow> windows;
  for (UsageRow& row : rows) {
    std::string key = window_key(row);
    std::string label = window_label(row);
    auto w = std::find_if(windows.begin(), windows.end(), [&](const UsageWindow& x) {
      return x.provider == row.provider && x.key == key;
    });
    if (w == windows.end()) {
      windows.push_back(UsageWindow{row.provider, std::move(key), {}, {}});
      // push_back may move the elements and end() was no valid element, so the iterator is set
      // anew.
      w = windows.end() - 1;
    }
    w->label = std::move(label);  // the window's latest row names it

    // This refers into `row`, so the label has to be copied to the account before the row is moved
    // away below.
    const std::string& account_label = row.email        ? *row.email
                                       : row.account_id ? *row.account_id
                                                        : row.account_key;
    auto a = std::find_if(w->accounts.begin(), w->accounts.end(),
                          [&](const UsageAccount& x) { return x.key == row.account_key; });
    if (a == w->accounts.end()) {
      w->accounts.push_back(UsageAccount{row.account_key, account_label, {}});
      a = w->accounts.end() - 1;
    } else if (present(row.email) || present(row.account_id)) {
      // A row with neither an email nor an account id leaves the earlier label in place.
      a->label = account_label;
    }
    a->rows.push_back(std::move(row));
  }

  ProviderWindows out;
  for (const UsageWindow& w : windows) {
    double consumed = 0;
    std::int32_t cycles = 0, exhausted_events = 0;
    struct Sample {
      // Points at the key inside `windows`, which is not changed any more in this pass.
      const std::string* account;
      double time;
      double fraction;
    };
    std::vector<Sample> samples;
    for (const UsageAccount& a : w.accounts) {
      std::vector<Point> points;
      points.reserve(a.rows.size());
      std::optional<double> prev;
      bool prev_exhausted = false;
      for (const UsageRow& r : a.rows) {
        const bool e = is_exhausted(r);
        points.push_back(Point{r.used_fraction, r.recorded_at, e});
        // Counts entries into the exhausted state, not exhausted rows: no, yes, yes, no, yes makes
        // 2.
        if (e && !prev_exhausted) ++exhausted_events;
        prev_exhausted = e;
        if (r.used_fraction) {
          const double f = *r.used_fraction;
          if (prev) {
            // Fractions 0.2, 0.5, 0.1, 0.3 differ by +0.3, -0.4 and +0.2, so 0.5 is consumed in 1
            // cycle. A drop of 0.05 or less changes neither figure. Rows without a fraction are
            // skipped, and the next difference spans them.
            const double d = f - *prev;
            if (d > 0) consumed += d;
            if (d < -0.05) ++cycles;  // the window was reset
          }
          prev = f;
          samples.push_back(Sample{&a.key, r.recorded_at, f});
        }
      }
      json series_points = json::array();
      // Only the chart points are thinned out; the insights are computed from the full rows.
      for (const Point& p : reduce_points(std::move(points)))
        series_points.push_back(point_json(p));
      out.usage_series.push_back({{"accountKey", a.key},
                                  {"accountLabel", a.label},
                                  {"points", std::move(series_points)},
                                  {"provider", w.provider},
                                  {"windowKey", w.key},
                                  {"windowLabel", w.label}});
    }

    // The highest combined use of all accounts at one moment.
    std::stable_sort(samples.begin(), samples.end(), [](const Sample& x, const Sample& y) {
      // strong_order also ranks NaN, which a plain < would not, and the sort needs a consistent
      // order. Equal times keep the account order.
      return std::strong_order(x.time, y.time) < 0;
    });
    // Each account counts with its last known fraction until its next sample. A at 0.5, B at 0.6,
    // then A at 0.1 gives the sums 0.5, 1.1 and 0.6, so the peak is 1.1.
    std::map<std::string, double> latest;
    double sum = 0, peak = 0;
    for (const Sample& s : samples) {
      auto [it, fresh] = latest.try_emplace(*s.account, 0.0);
      sum += s.fraction - it->second;
      it->second = s.fraction;
      if (sum > peak) peak = sum;
    }

    auto tokens_it = provider_tokens.find(w.provider);
    const double tokens = tokens_it == provider_tokens.end() ? 0.0 : tokens_it->second;
    json est = nullptr;
    // 50,000 tokens over 0.5 consumed gives an estimate of 100,000 for a full window. Below 0.1
    // consumed, or without tokens, it stays null, as a tiny divisor would inflate it.
    if (tokens > 0 && consumed >= 0.1) est = json_number(std::round(tokens / consumed));
    // idealAccounts divides the peak by 0.9 and rounds up: a peak of 1.1 gives 2, and an unused
    // window still gives 1.
    out.window_insights.push_back({
        {"accounts", w.accounts.size()},
        {"cycles", cycles},
        {"estTokensPerWindow", std::move(est)},
        {"exhaustedEvents", exhausted_events},
        {"fractionConsumed", json_number(consumed)},
        {"idealAccounts", json_number(std::max(std::ceil(peak / 0.9), 1.0))},
        {"peakConcurrentFraction", json_number(peak)},
        {"provider", w.provider},
        {"windowKey", w.key},
        {"windowLabel", w.label},
    });
  }

  std::stable_sort(out.usage_series.begin(), out.usage_series.end(),
                   [](const json& x, const json& y) {
                     // The first key that differs decides; on a full tie the stable sort keeps the
                     // order of first appearance.
                     for (const char* key : {"provider", "windowKey", "accountLabel"}) {
                       auto order = collate_text(string_field(x, key), string_field(y, key));
                       if (order != 0) return order < 0;
                     }
                     return false;
                   });
  std::stable_sort(
      out.window_insights.begin(), out.window_insights.end(), [](const json& x, const json& y) {
        auto order = collate_text(string_field(x, "provider"), string_field(y, "provider"));
        if (order != 0) return order < 0;
        // "> 0" puts the largest consumption first within a provider.
        return std::strong_order(real_field(x, "fractionConsumed"),
                                 real_field(y, "fractionConsumed")) > 0;
      });
  return out;
}

DbResult<nlohmann::json> provider_windows_reply(sqlite3* db, std::optional<std::int64_t> since,
                                                const std::optional<std::string>& provider,
                                                const std::filesystem::path& agent_db) {
  // The totals are queried first, so an error returns before agent.db is opened.
  auto providers = provider_rollup_query(db, since);
  if (!providers) return fail(std::move(providers).error());
  std::map<std::string, double> tokens;
  for (const json& p : *providers) {
    tokens[string_field(p, "provider")] = real_field(p, "totalTokens");
  }

  ProviderWindows windows = stats_provider_windows(read_usage_rows(agent_db, since), tokens);
  json series = json::array();
  if (provider && !provider->empty()) {
    for (json& item : windows.usage_series) {
      // The match is exact, and since the items are visited in sorted order, the filtered series
      // stays sorted.
      if (string_field(item, "provider") == *provider) series.push_back(std::move(item));
    }
  }
  return json{{"usageSeries", std::move(series)},
              {"windowInsights", std::move(windows.window_insights)}};
}

}  // namespace kestrun::stats
