/*
 * A recency-ordered list holds the entries and a hash index points into it; splicing a node to the
 * front keeps its iterator valid.
 */
#include "bypass/dns/answer_cache.hpp"

namespace halvane::dns {

AnswerCache::Entry AnswerCache::find(const std::string& key, Clock::time_point now) {
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  auto node = it->second;
  if (node->expires <= now) {
    order_.erase(node);
    index_.erase(it);
    return nullptr;
  }
  order_.splice(order_.begin(), order_, node);
  return node->value;
}

void AnswerCache::insert(const std::string& key, Entry value, Clock::time_point expires) {
  // Also keeps the eviction below from calling back() on an empty list.
  if (capacity_ == 0) return;
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->value = std::move(value);
    it->second->expires = expires;
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  if (index_.size() >= capacity_) {
    // The index entry goes first, as its key is read from the node.
    index_.erase(order_.back().key);
    order_.pop_back();
  }
  order_.push_front(Node{key, std::move(value), expires});
  index_.emplace(key, order_.begin());
}

}  // namespace halvane::dns
