/*
 * Copies a seed's organizations, with their technicians, invites and machines, into the store and
 * counts what it had to create. Each organization comes first because its id goes into the records
 * below it. The first failure ends the run with a message naming the record or its kind, and what
 * was written before it stays.
 */
#include "relay/seeding.h"

#include "relay/secrets.h"

namespace relay {

Result<SeedCounts> applySeed(Store& store, const Seed& seed, bool refresh) {
  SeedCounts counts;
  for (auto& org : seed.orgs) {
    // Looked up before ensureOrg, whose returned id does not tell a new organization from an old
    // one.
    auto known = store.orgByName(org.name);
    if (!known) return std::unexpected("organização \"" + org.name + "\": " + known.error());
    // An empty hash tells ensureOrg to leave the stored agent key alone.
    auto orgId = store.ensureOrg(org.name, org.agentKey.empty() ? std::string() : sha256(org.agentKey));
    if (!orgId) return std::unexpected("organização \"" + org.name + "\": " + orgId.error());
    if (!*known) ++counts.orgs;

    for (auto& t : org.technicians) {
      auto existing = store.technicianByEmail(t.email);
      if (!existing) return std::unexpected(t.email + ": " + existing.error());
      // Skipping here also avoids hashing a password that would not be stored.
      if (*existing && !refresh) continue;
      Technician row;
      row.orgId = *orgId;
      row.email = t.email;
      row.name = t.name;
      auto hash = hashPassword(t.password);
      if (!hash) return std::unexpected(t.email + ": " + hash.error());
      row.passwordHash = std::move(*hash);
      row.totpSecret = t.totpSecret.value_or("");
      row.canSkipSetup = t.canSkipSetup;
      if (*existing) {
        auto done = store.resetTechnician(row);
        if (!done) return std::unexpected(t.email + ": " + done.error());
      } else {
        auto id = store.insertTechnician(row);
        if (!id) return std::unexpected(t.email + ": " + id.error());
        ++counts.technicians;
      }
    }
    for (auto& inv : org.invites) {
      auto added = store.addInviteIfMissing(sha256(inv.code), *orgId, inv);
      if (!added) return std::unexpected("convite: " + added.error());
      if (*added) ++counts.invites;
    }
    for (auto& m : org.machines) {
      auto existing = store.machine(m.id);
      if (!existing) return std::unexpected("computador " + m.id + ": " + existing.error());
      // upsertMachine would move an existing id to the new organization, so a clash has to stop
      // here.
      if (*existing && (*existing)->orgId != *orgId)
        return std::unexpected("o computador " + m.id + " já pertence a outra organização");
      if (!*existing) {
        auto done = store.upsertMachine(*orgId, m);
        if (!done) return std::unexpected("computador " + m.id + ": " + done.error());
        ++counts.machines;
      }
      if (refresh) {
        auto forgotten = store.forgetDeviceKey(m.id);
        if (!forgotten) return std::unexpected("computador " + m.id + ": " + forgotten.error());
      }
    }
  }
  return counts;
}

}  // namespace relay
