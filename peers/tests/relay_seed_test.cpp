// The seed reader's checks, and what writing a seed into the store keeps or changes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "relay/secrets.h"
#include "relay/seed.h"
#include "relay/seeding.h"
#include "relay/store.h"

namespace {

using nlohmann::json;
using namespace relay;

json validSeed() {
  return json::parse(R"({"orgs":[{"name":"Empresa X","agentKey":"agent-key-0123456789",
    "technicians":[{"email":"Ana@X.test","password":"pw-ana-123","name":"Ana Souza",
                    "totpSecret":"jbsw y3dp ehpk 3pxp","canSkipSetup":false},
                   {"email":"bia@x.test","password":"pw-bia-123"}],
    "invites":[{"code":"INVITE-1","email":"novo@x.test"},{"code":"INVITE-2"}],
    "machines":[{"id":"123456789012","name":"Recepção","version":"3.1.0","installed":true,
                 "lastAccess":"2026-12-01T10:00:00Z","lastBy":"Ana Souza","online":false},
                {"id":"000000000001"}]}]})");
}

TEST(RelaySeed, ReadsAValidSeedAndNormalisesIt) {
  auto seed = parseSeed(validSeed().dump());
  ASSERT_TRUE(seed) << seed.error();
  ASSERT_EQ(seed->orgs.size(), 1u);
  auto& org = seed->orgs[0];
  EXPECT_EQ(org.technicians[0].email, "ana@x.test");
  EXPECT_EQ(org.technicians[0].totpSecret, std::string("JBSWY3DPEHPK3PXP"));
  EXPECT_EQ(org.technicians[1].name, "bia");  // the e-mail's local part when no name is given
  EXPECT_FALSE(org.technicians[1].totpSecret.has_value());
  EXPECT_EQ(org.invites[0].email, std::string("novo@x.test"));
  EXPECT_FALSE(org.invites[1].email.has_value());
  EXPECT_EQ(org.machines[0].lastAccess, std::string("2026-12-01T10:00:00Z"));
  EXPECT_FALSE(org.machines[1].lastAccess.has_value());
}

TEST(RelaySeed, ErrorsNameThePlaceAndTheProblem) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    const char* error;
  };
  const json::json_pointer t0("/orgs/0/technicians/0");
  const Case cases[] = {
      {"no orgs", [](json& s) { s.erase("orgs"); }, "orgs: membro obrigatório ausente (lista)"},
      {"orgs not a list", [](json& s) { s["orgs"] = 3; }, "orgs: deve ser uma lista"},
      {"unknown top member", [](json& s) { s["org"] = json::array(); }, "org: membro desconhecido"},
      {"org without name", [](json& s) { s["orgs"][0].erase("name"); }, "orgs[0].name: membro obrigatório ausente (texto)"},
      {"email wrong type", [&](json& s) { s[t0]["email"] = 5; }, "orgs[0].technicians[0].email: deve ser um texto"},
      {"bad email", [&](json& s) { s[t0]["email"] = "ana.x.test"; }, "orgs[0].technicians[0].email: e-mail inválido"},
      {"missing password", [&](json& s) { s[t0].erase("password"); },
       "orgs[0].technicians[0].password: membro obrigatório ausente (texto)"},
      {"typo in member", [&](json& s) { s[t0]["totpsecret"] = "X"; }, "orgs[0].technicians[0].totpsecret: membro desconhecido"},
      {"bad secret", [&](json& s) { s[t0]["totpSecret"] = "not-base32!"; },
       "orgs[0].technicians[0].totpSecret: segredo base32 inválido"},
      {"skip not a flag", [&](json& s) { s[t0]["canSkipSetup"] = "true"; },
       "orgs[0].technicians[0].canSkipSetup: deve ser true ou false"},
      {"duplicate email", [](json& s) { s["orgs"][0]["technicians"][1]["email"] = "ANA@x.test"; },
       "orgs[0].technicians[1].email: e-mail repetido (já em orgs[0].technicians[0].email)"},
      {"short id", [](json& s) { s["orgs"][0]["machines"][0]["id"] = "12345"; },
       "orgs[0].machines[0].id: o ID tem 12 dígitos decimais"},
      {"duplicate id", [](json& s) { s["orgs"][0]["machines"][1]["id"] = "123456789012"; },
       "orgs[0].machines[1].id: ID repetido (já em orgs[0].machines[0].id)"},
      {"bad date", [](json& s) { s["orgs"][0]["machines"][0]["lastAccess"] = "2026-02-30T10:00:00Z"; },
       "orgs[0].machines[0].lastAccess: data inválida"},
      {"online not a flag", [](json& s) { s["orgs"][0]["machines"][0]["online"] = 1; },
       "orgs[0].machines[0].online: deve ser true ou false"},
      {"invite without code", [](json& s) { s["orgs"][0]["invites"][1].erase("code"); },
       "orgs[0].invites[1].code: membro obrigatório ausente (texto)"},
      {"short agent key", [](json& s) { s["orgs"][0]["agentKey"] = "short"; }, "orgs[0].agentKey: use ao menos 16"},
  };
  for (auto& c : cases) {
    json s = validSeed();
    c.change(s);
    auto seed = parseSeed(s.dump());
    ASSERT_FALSE(seed) << c.what;
    EXPECT_EQ(seed.error().rfind(c.error, 0), 0u) << c.what << ": " << seed.error();
  }
}

TEST(RelaySeed, MalformedJsonSaysWhere) {
  auto seed = parseSeed("{\"orgs\": [ }");
  ASSERT_FALSE(seed);
  EXPECT_EQ(seed.error().rfind("JSON inválido (byte ", 0), 0u) << seed.error();
  EXPECT_FALSE(parseSeed("[]"));
}

TEST(RelaySeed, TimestampsAreCheckedField_by_field) {
  for (const char* good : {"2026-12-01T10:00:00Z", "2024-02-29T23:59:59Z", "0001-01-01T00:00:00Z"})
    EXPECT_TRUE(isUtcTimestamp(good)) << good;
  for (const char* bad : {"2026-12-01 10:00:00Z", "2026-12-01T10:00:00", "2025-02-29T10:00:00Z", "2026-13-01T10:00:00Z",
                          "2026-12-01T24:00:00Z", "2026-12-01T10:00:00+00:00", "2026-1-01T10:00:00Z"})
    EXPECT_FALSE(isUtcTimestamp(bad)) << bad;
}

class RelayStoreSeed : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(initCrypto());
    auto s = Store::open("");
    ASSERT_TRUE(s) << s.error();
    store = std::move(*s);
    auto parsed = parseSeed(validSeed().dump());
    ASSERT_TRUE(parsed) << parsed.error();
    seed = *parsed;
  }
  std::unique_ptr<Store> store;
  Seed seed;
};

TEST_F(RelayStoreSeed, StoresHashesNotSecrets) {
  ASSERT_TRUE(applySeed(*store, seed, false));
  auto ana = store->technicianByEmail("ana@x.test").value();
  ASSERT_TRUE(ana);
  EXPECT_EQ(ana->org, "Empresa X");
  EXPECT_NE(ana->passwordHash.find("$argon2id$"), std::string::npos);
  EXPECT_TRUE(checkPassword("pw-ana-123", ana->passwordHash));
  EXPECT_FALSE(checkPassword("pw-ana-124", ana->passwordHash));
  // Invite codes and agent keys are found by their hash only.
  EXPECT_TRUE(store->invite(sha256("INVITE-1")).value());
  EXPECT_FALSE(store->invite("INVITE-1").value());
  EXPECT_TRUE(store->orgByAgentKeyHash(sha256("agent-key-0123456789")).value());
  auto m = store->machine("000000000001").value();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->lastAccess, "");
  EXPECT_EQ(m->name, "");
}

TEST_F(RelayStoreSeed, ApplyingAgainKeepsWhatChangedMeanwhile) {
  auto first = applySeed(*store, seed, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->technicians, 2);
  EXPECT_EQ(first->machines, 2);
  auto bia = store->technicianByEmail("bia@x.test").value();
  ASSERT_TRUE(store->completeEnrolment(bia->id, "JBSWY3DPEHPK3PXP", 100).value());
  ASSERT_TRUE(store->recordAccess("123456789012", "2027-01-01T00:00:00Z", "Bia"));

  auto again = applySeed(*store, seed, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->technicians, 0);
  EXPECT_EQ(again->machines, 0);
  EXPECT_EQ(store->technicianByEmail("bia@x.test").value()->totpSecret, "JBSWY3DPEHPK3PXP");
  EXPECT_EQ(store->machine("123456789012").value()->lastBy, "Bia");

  // A refresh (the demo's) resets the accounts to the seed.
  ASSERT_TRUE(applySeed(*store, seed, true));
  EXPECT_EQ(store->technicianByEmail("bia@x.test").value()->totpSecret, "");
  EXPECT_EQ(store->technicianByEmail("bia@x.test").value()->lastStep, -1);
}

TEST_F(RelayStoreSeed, AStepIsUsedOnceAndOnlyForward) {
  ASSERT_TRUE(applySeed(*store, seed, false));
  auto ana = store->technicianByEmail("ana@x.test").value();
  EXPECT_TRUE(store->useStep(ana->id, 10).value());
  EXPECT_FALSE(store->useStep(ana->id, 10).value());
  EXPECT_FALSE(store->useStep(ana->id, 9).value());
  EXPECT_TRUE(store->useStep(ana->id, 11).value());
}

TEST_F(RelayStoreSeed, AnInviteCreatesOneAccountOnly) {
  ASSERT_TRUE(applySeed(*store, seed, false));
  Technician t;
  t.orgId = store->orgByName("Empresa X").value()->id;
  t.email = "novo@x.test";
  t.name = "Novo";
  t.passwordHash = hashPassword("a-long-password").value();
  EXPECT_EQ(store->redeemInvite(sha256("INVITE-1"), t).value().outcome, Redeem::created);
  EXPECT_TRUE(store->invite(sha256("INVITE-1")).value()->used);
  t.email = "outro@x.test";
  EXPECT_EQ(store->redeemInvite(sha256("INVITE-1"), t).value().outcome, Redeem::inviteGone);
  EXPECT_FALSE(store->technicianByEmail("outro@x.test").value()) << "a refused redemption must leave no account behind";
  t.email = "ana@x.test";
  EXPECT_EQ(store->redeemInvite(sha256("INVITE-2"), t).value().outcome, Redeem::emailTaken);
  EXPECT_FALSE(store->invite(sha256("INVITE-2")).value()->used) << "a refused redemption must not use up the invite";
}

TEST_F(RelayStoreSeed, MachinePatchesChangeOnlyWhatTheyName) {
  ASSERT_TRUE(applySeed(*store, seed, false));
  auto org = store->orgByName("Empresa X").value()->id;
  MachinePatch p;
  p.id = "123456789012";
  p.online = true;
  ASSERT_TRUE(store->upsertMachine(org, p));
  auto m = store->machine("123456789012").value();
  EXPECT_TRUE(m->seedOnline);
  EXPECT_EQ(m->name, "Recepção");
  EXPECT_EQ(m->lastAccess, "2026-12-01T10:00:00Z");
  p = MachinePatch{};
  p.id = "123456789012";
  p.lastAccess = "";  // back to never accessed
  ASSERT_TRUE(store->upsertMachine(org, p));
  EXPECT_EQ(store->machine("123456789012").value()->lastAccess, "");
  EXPECT_TRUE(store->machine("123456789012").value()->seedOnline);
}

TEST_F(RelayStoreSeed, DeviceKeysBindAnIdToItsFirstAgent) {
  ASSERT_TRUE(applySeed(*store, seed, false));
  auto org = store->orgByName("Empresa X").value()->id;
  EXPECT_EQ(store->claimMachine("123456789012", org, "Recepção", "3.2.0", true, sha256("device-key-one-0000")).value(), Claim::ok);
  EXPECT_EQ(store->machine("123456789012").value()->version, "3.2.0");
  EXPECT_EQ(store->claimMachine("123456789012", org, "x", "x", true, sha256("device-key-two-0000")).value(),
            Claim::wrongDeviceKey);
  EXPECT_EQ(store->claimMachine("123456789012", org, "x", "x", true, sha256("device-key-one-0000")).value(), Claim::ok);
  EXPECT_EQ(store->claimMachine("123456789012", org + 1, "x", "x", true, sha256("device-key-one-0000")).value(),
            Claim::otherOrg);
  // A new ID is created in the agent's organisation.
  EXPECT_EQ(store->claimMachine("999999999999", org, "Novo", "1.0", false, sha256("device-key-three-0")).value(), Claim::ok);
  EXPECT_EQ(store->machine("999999999999").value()->orgId, org);
}

}  // namespace
