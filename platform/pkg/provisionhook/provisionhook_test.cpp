/*
 * Exercises the mutator chain and the git identity helpers through small fake plug-ins. The fakes
 * write the workspace id into the environment, fail on demand, hand out a token or block, and the
 * tests read the results back from the map, the returned status and the fakes' own counters. One
 * test runs the chain on a second thread, using contexts as signals to order the two threads. The
 * slug and identity tests need no registry and call the free functions directly.
 */
#include "pkg/provisionhook/provisionhook.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tolvanix::provisionhook {
namespace {

// Sets one variable, or fails when told to; records that it ran.
class StepMutator : public EnvMutator {
 public:
  StepMutator(std::string name, std::string key, bool fail)
      : name_(std::move(name)), key_(std::move(key)), fail_(fail) {}
  Status MutateEnv(const Context&, std::string_view workspace_id, EnvMap* env) override {
    ++runs;
    // Fails before the write, so a failing step counts as run but leaves its key out of env.
    if (fail_) return Unavailable("upstream said no");
    (*env)[key_] = std::string(workspace_id);
    return Ok();
  }
  std::string Name() const override { return name_; }
  int runs = 0;

 private:
  std::string name_, key_;
  bool fail_;
};

// The registry holds this as an EnvMutator; having both bases lets its dynamic_pointer_cast cross
// over to TokenProvider.
class ProviderMutator : public StepMutator, public TokenProvider {
 public:
  explicit ProviderMutator(std::string token) : StepMutator("tok", "T", false), token_(token) {}
  Result<IssuedToken> Token(const Context&) override { return IssuedToken{token_, {}}; }

 private:
  std::string token_;
};

TEST(MutatorRegistryTest, RunsInOrderAndStopsAtTheFirstFailure) {
  auto reg = NewRegistry();
  auto a = std::make_shared<StepMutator>("first", "A", false);
  // The quotes in the name show that the error text escapes them.
  auto b = std::make_shared<StepMutator>("my \"odd\" one", "B", true);
  auto c = std::make_shared<StepMutator>("third", "C", false);
  reg->Register(a);
  reg->Register(nullptr);
  reg->Register(b);
  reg->Register(c);
  EXPECT_EQ(reg->Len(), 3u);

  EnvMap env;
  auto st = reg->Run(Context(), "ws-1", &env);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "provisionhook \"my \\\"odd\\\" one\": upstream said no");
  // Wrapping adds the prefix but must keep the error's kind, so callers can still tell an
  // unavailable upstream.
  EXPECT_TRUE(IsUnavailable(st.error()));
  EXPECT_EQ(c->runs, 0);
  // The first mutator's change stays.
  EXPECT_EQ(env, (EnvMap{{"A", "ws-1"}}));
}

TEST(MutatorRegistryTest, AbsentAndEmptyRegistriesPass) {
  EnvMap env{{"X", "1"}};
  EXPECT_TRUE(provisionhook::Run(nullptr, Context(), "ws", &env).has_value());
  Registry empty;
  EXPECT_EQ(empty.Len(), 0u);
  EXPECT_TRUE(provisionhook::Run(&empty, Context(), "ws", &env).has_value());
  EXPECT_EQ(empty.FirstTokenProvider(), nullptr);
  EXPECT_EQ(env, (EnvMap{{"X", "1"}}));
}

TEST(MutatorRegistryTest, FirstTokenProviderIsTheEarliestRegistered) {
  Registry reg;
  reg.Register(std::make_shared<StepMutator>("plain", "A", false));
  EXPECT_EQ(reg.FirstTokenProvider(), nullptr);
  reg.Register(std::make_shared<ProviderMutator>("one"));
  reg.Register(std::make_shared<ProviderMutator>("two"));
  auto p = reg.FirstTokenProvider();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Token(Context())->token, "one");
}

// A mutator that blocks until released: readers of the registry must not wait
// for it.
class BlockingMutator : public EnvMutator {
 public:
  Status MutateEnv(const Context& ctx, std::string_view, EnvMap*) override {
    entered.Cancel();
    ctx.Wait();
    return Ok();
  }
  std::string Name() const override { return "blocking"; }
  // Serves as a one-shot signal: cancelling it tells the test that MutateEnv has been entered.
  Context entered = Context().WithCancel();
};

TEST(MutatorRegistryTest, ASlowMutatorHoldsNoRegistryLock) {
  Registry reg;
  auto m = std::make_shared<BlockingMutator>();
  reg.Register(m);
  Context run_ctx = Context().WithCancel();
  // Declared after reg, m and run_ctx, so its joining destructor runs before they are destroyed.
  std::jthread runner([&] {
    EnvMap env;
    (void)reg.Run(run_ctx, "ws", &env);
  });
  // Without this wait, Register could finish before the chain starts and the test would prove
  // nothing.
  m->entered.Wait();
  reg.Register(std::make_shared<StepMutator>("late", "L", false));  // the write lock is free
  EXPECT_EQ(reg.Len(), 2u);
  // Lets the blocked mutator return; otherwise the join at scope exit would hang. The run works on
  // its copied chain, so "late" is not called.
  run_ctx.Cancel();
}

// The literals split after \xAA and \xFF because the next letters, e and b, are hex digits and
// would extend the escape. In "Ünïcode Name" the leading "-" from Ü is trimmed, while the one from
// ï stays.
TEST(GitIdentityTest, SlugTable) {
  struct Case {
    const char* name;
    const char* slug;
  } cases[] = {
      {"Data Analyst #2", "data-analyst-2"},
      {"--Hello__World--", "hello-world"},
      {"#!@ $%", ""},
      {"Ünïcode Name", "n-code-name"},
      {"\xE2\x84\xAA"
       "elvin \xC4\xB0zmir",
       "kelvin-izmir"},  // capitals that lower to ASCII
      {"bad\xFF"
       "bytes",
       "bad-bytes"},
      {"abc123", "abc123"},
  };
  for (const auto& c : cases) EXPECT_EQ(SlugifyForEmail(c.name), c.slug) << c.name;
}

TEST(GitIdentityTest, FillsOnlyAbsentKeys) {
  EnvMap env{{"GIT_AUTHOR_EMAIL", ""}, {"GIT_COMMITTER_NAME", "From Secret"}};
  ApplyAgentGitIdentity(&env, "  Data Analyst #2 \t");
  EXPECT_EQ(env, (EnvMap{
                     {"GIT_AUTHOR_NAME", "Tolvanix AI Data Analyst #2"},
                     {"GIT_AUTHOR_EMAIL", ""},
                     {"GIT_COMMITTER_NAME", "From Secret"},
                     {"GIT_COMMITTER_EMAIL", "data-analyst-2@agents.tolvanix.ai"},
                 }));
}

TEST(GitIdentityTest, SymbolNamesBlankNamesAndNoMap) {
  EnvMap env;
  ApplyAgentGitIdentity(&env, "***");
  EXPECT_EQ(env["GIT_AUTHOR_EMAIL"], "@agents.tolvanix.ai");
  EXPECT_EQ(env["GIT_AUTHOR_NAME"], "Tolvanix AI ***");

  // A separate map, since the calls above have already filled env.
  EnvMap blank;
  ApplyAgentGitIdentity(&blank, " \t\n");
  EXPECT_TRUE(blank.empty());
  ApplyAgentGitIdentity(nullptr, "name");  // must not crash
}

}  // namespace
}  // namespace tolvanix::provisionhook
