/*
 * Pins the cost contract with table-driven cases: how aggregate_health ranks suspect, spent,
 * unverified and idle maps and rejects unreadable ones, the JSON round trip of a window, percent
 * and money rounding with saturation, and provider_windows pricing and order.
 */
#include "quarnel-core/cost.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quarnel_core::cost {
namespace {

// Builds a window in the object form that provider_window_from_json accepts, with its source given
// as text.
Json window(std::int64_t in, std::int64_t out, double usd, const char* source) {
  Json w = Json::object();
  w["input_tokens"] = in;
  w["output_tokens"] = out;
  w["cost_usd"] = usd;
  w["source"] = source;
  return w;
}

TEST(Cost, AggregateHealth) {
  struct Row {
    const char* name;
    Json tokens_8h;
    model::CostHealth want;
  };
  // A null cost does not read back, so any map holding this window falls to ok_no_spend.
  const Json bad_cost =
      Json::parse(R"({"input_tokens": 0, "output_tokens": 0, "cost_usd": null, "source": "live"})");
  // Boundaries: exactly 0.02 untracked is not suspect, but its tokens make it unverifiable; a live
  // window whose cost is zero counts only as unverifiable; the four-element array form reads back,
  // while a three-element array and a fractional token count do not.
  const Row rows[] = {
      {"not an object", Json::array(), model::CostHealth::OkNoSpend},
      {"empty map", Json::object(), model::CostHealth::OkNoSpend},
      {"live spend", {{"claude", window(1000000, 1000000, 18.0, "live")}}, model::CostHealth::Ok},
      {"untracked spend above two cents",
       {{"kimi", window(0, 200000, 0.5, "not_tracked")}},
       model::CostHealth::SuspectZero},
      {"untracked spend of two cents",
       {{"kimi", window(0, 8000, 0.02, "not_tracked")}},
       model::CostHealth::Unverifiable},
      {"tokens that cost nothing at four decimals",
       {{"deepseek", window(0, 10, 0.0, "live")}},
       model::CostHealth::Unverifiable},
      {"nothing used",
       {{"claude", window(0, 0, 0.0, "live")}, {"codex", window(0, 0, 0.0, "not_tracked")}},
       model::CostHealth::OkNoSpend},
      // The walk stops at the first suspect window, even after a live spend.
      {"suspect after spend",
       {{"claude", window(0, 100, 1.0, "live")}, {"kimi", window(0, 200000, 0.5, "not_tracked")}},
       model::CostHealth::SuspectZero},
      {"spend outranks unverified",
       {{"glm", window(0, 5, 0.0, "live")}, {"codex", window(0, 100, 0.001, "live")}},
       model::CostHealth::Ok},
      // One window that does not read back spoils the whole map, even behind a suspect one.
      {"unreadable window",
       {{"kimi", window(0, 200000, 0.5, "not_tracked")}, {"glm", bad_cost}},
       model::CostHealth::OkNoSpend},
      {"bad source text", {{"glm", window(0, 5, 0.0, "estimated")}}, model::CostHealth::OkNoSpend},
      {"array form", {{"claude", Json::array({0, 5, 1.5, "live"})}}, model::CostHealth::Ok},
      {"short array", {{"claude", Json::array({0, 5, 1.5})}}, model::CostHealth::OkNoSpend},
      {"token count out of range",
       {{"claude",
         Json::parse(R"({"input_tokens": 1.5, "output_tokens": 0, "cost_usd": 1.0, "source": "live"})")}},
       model::CostHealth::OkNoSpend},
  };
  // Comparing text forms makes a failure print the verdict names, with the row name attached.
  for (const auto& r : rows) EXPECT_EQ(to_text(aggregate_health(r.tokens_8h)), to_text(r.want)) << r.name;
}

TEST(Cost, ProviderWindowReadsBackWhatItWrites) {
  // Negative and maximal token counts check that the full signed 64-bit range survives the round
  // trip.
  const model::ProviderWindow w{-3, std::numeric_limits<std::int64_t>::max(), 0.1234,
                                model::CostSource::Live};
  const Json j = model::to_json(w);
  EXPECT_EQ(j.dump(),
            R"({"input_tokens":-3,"output_tokens":9223372036854775807,"cost_usd":0.1234,"source":"live"})");
  auto back = model::provider_window_from_json(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->output_tokens, w.output_tokens);
  EXPECT_EQ(back->source, model::CostSource::Live);
  // A missing cost_usd and an input one past the int64 maximum must both fail to read back.
  EXPECT_FALSE(model::provider_window_from_json(
      Json::parse(R"({"input_tokens":0,"output_tokens":0,"source":"live"})")));
  EXPECT_FALSE(model::provider_window_from_json(
      Json::parse(R"({"input_tokens":9223372036854775808,"output_tokens":0,"cost_usd":0,"source":"live"})")));
  EXPECT_EQ(model::to_json({0, 0, std::nan(""), model::CostSource::NotTracked})["cost_usd"], nullptr);
}

TEST(Cost, PercentAndMoneyRounding) {
  EXPECT_EQ(percent(1, 8), 13);  // 12.5 rounds away from zero
  EXPECT_EQ(percent(-1, 8), -13);
  EXPECT_EQ(percent(1, 3), 33);
  // 0 × 100 ÷ 0 is not-a-number, which percent maps to 0.
  EXPECT_EQ(percent(0, 0), 0);
  // 1e300 is far past 2^63, so the result saturates instead of reaching the cast.
  EXPECT_EQ(percent(1e300, 1), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(percent(-1e300, 1), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(round_money(0.00005), 0.0001);
  EXPECT_EQ(round_money(0.00025), 0.0003);
  EXPECT_EQ(round_money(-0.00025), -0.0003);
}

TEST(Cost, ProviderWindowsPriceEveryProvider) {
  const Json tokens = {{"any_found", true}};
  // Only claude and minimax are given tokens, and unknown is not in the provider list.
  const Json by = Json::parse(
      R"({"claude": {"input": 1000000, "output": 0}, "minimax": {"input": 1000000, "output": 1000000},
                                  "unknown": {"input": 5, "output": 5}})");
  const Json w = provider_windows(tokens, by);
  std::vector<std::string> names;
  for (const auto& e : w.items()) names.push_back(e.key());
  // Keys come out in provider-list order, and every provider appears even without input.
  EXPECT_EQ(names, (std::vector<std::string>{"claude", "codex", "kimi", "glm", "deepseek", "minimax"}));
  EXPECT_EQ(w["claude"]["cost_usd"], 3.0);
  EXPECT_EQ(w["minimax"]["cost_usd"], 1.08);
  EXPECT_EQ(w["codex"]["source"], "live");
  // The string "true" is not the boolean true, so every source falls to not_tracked.
  EXPECT_EQ(provider_windows(Json::object({{"any_found", "true"}}), by)["claude"]["source"], "not_tracked");
}

}  // namespace
}  // namespace quarnel_core::cost
