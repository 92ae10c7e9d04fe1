#include "runtime/agenthost/protection/block_faults.h"

namespace corvane {

const char* means_name(BlockMeans m) { return m == BlockMeans::ip_drop ? "IP drop" : "adapter block"; }

const char* means_block_kind(BlockMeans m) { return m == BlockMeans::ip_drop ? "ip" : "card"; }

std::optional<BlockMeans> means_for(const std::string& block_kind) {
  if (block_kind == "ip") return BlockMeans::ip_drop;
  if (block_kind == "card") return BlockMeans::adapters;
  return std::nullopt;
}

BlockFaults::Change BlockFaults::failed(BlockMeans m, std::int64_t now_ms, const std::string& reason, bool attempt) {
  std::lock_guard<std::mutex> lk(m_mu);
  std::optional<BlockSpell>& s = m_spell[static_cast<int>(m)];
  if (!s) {
    s = BlockSpell{m, now_ms, reason, reason, attempt ? 1 : 0};
    return Change::began;
  }
  if (attempt) ++s->refused;
  const bool same = s->last_reason == reason;
  s->last_reason = reason;
  return same ? Change::repeated : Change::new_reason;
}

std::optional<BlockSpell> BlockFaults::applied(BlockMeans m) {
  std::lock_guard<std::mutex> lk(m_mu);
  std::optional<BlockSpell> ended;
  ended.swap(m_spell[static_cast<int>(m)]);
  return ended;
}

void BlockFaults::clear(BlockMeans m) {
  std::lock_guard<std::mutex> lk(m_mu);
  m_spell[static_cast<int>(m)].reset();
}

std::optional<BlockSpell> BlockFaults::current(BlockMeans m) const {
  std::lock_guard<std::mutex> lk(m_mu);
  return m_spell[static_cast<int>(m)];
}

}  // namespace corvane
