// Spells of a block that cannot be applied: one per means (the IP drop, the adapters'
// device tool), from its first failure until that means applies a block again. The plug-in
// asks again at every detection; only the spell's beginning and its end are news, the
// refusals between them are counted.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace corvane {

enum class BlockMeans { ip_drop, adapters };

// "IP drop", "adapter block": what a person reads after "FAILING:".
const char* means_name(BlockMeans m);
// The policy's block kind that needs the means ("ip", "card").
const char* means_block_kind(BlockMeans m);
// The means a block kind needs; nullopt for "no" (or anything else).
std::optional<BlockMeans> means_for(const std::string& block_kind);

struct BlockSpell {
  BlockMeans means = BlockMeans::ip_drop;
  std::int64_t since_ms = 0;  // its first failure
  std::string reason;         // the first failure's
  std::string last_reason;    // the latest failure's
  int refused = 0;            // attempts refused during the spell (the start's check is none)
};

class BlockFaults {
 public:
  // What a failure changed.
  enum class Change { began, repeated, new_reason };

  // A failure of the means: a refused attempt, or (attempt false) the start's finding that
  // it cannot act.
  Change failed(BlockMeans m, std::int64_t now_ms, const std::string& reason, bool attempt = true);
  // The means applied a block: the spell this ends, if one ran.
  std::optional<BlockSpell> applied(BlockMeans m);
  // The spell ends without a block (the policy no longer needs the means).
  void clear(BlockMeans m);
  std::optional<BlockSpell> current(BlockMeans m) const;

 private:
  mutable std::mutex m_mu;
  std::optional<BlockSpell> m_spell[2];
};

}  // namespace corvane
