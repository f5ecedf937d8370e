/*
 * Stores the phrases in a byte trie, links it into an automaton and marks each phrase met in one
 * pass over the text. Node 0 is the root, with a table of children; other nodes keep sibling
 * lists. Calls go add, scan, contains, since scan does the linking and sizes the hits.
 */
#include "capability/phrase_index.h"

namespace kestovan::capability {

phraseIndex::phraseIndex() : nodes_(1) { root_.fill(-1); }

void phraseIndex::reserve(size_t bytes) { nodes_.reserve(bytes + 1); }

int32_t phraseIndex::next(int32_t n, unsigned char b) const {
  if (n == 0) return root_[b];
  for (int32_t c = nodes_[n].child; c >= 0; c = nodes_[c].sibling) {
    if (nodes_[c].byte == b) return c;
  }
  return -1;
}

void phraseIndex::add(std::string_view phrase) {
  if (phrase.empty()) return;
  int32_t n = 0;
  for (const char ch : phrase) {
    const auto b = static_cast<unsigned char>(ch);
    int32_t c = next(n, b);
    if (c < 0) {
      c = static_cast<int32_t>(nodes_.size());
      node fresh;
      fresh.byte = b;
      if (n == 0) {
        root_[b] = c;
      } else {
        fresh.sibling = nodes_[n].child;
        nodes_[n].child = c;
      }
      nodes_.push_back(fresh);
    }
    n = c;
  }
  nodes_[n].end = true;
}

// Breadth first, so that every node's fail target is linked before the node's children.
void phraseIndex::link() {
  std::vector<int32_t> queue;
  queue.reserve(nodes_.size());
  for (const int32_t c : root_) {
    if (c >= 0) queue.push_back(c);  // fail 0, out -1: the defaults
  }
  for (size_t head = 0; head < queue.size(); ++head) {
    const int32_t n = queue[head];
    for (int32_t c = nodes_[n].child; c >= 0; c = nodes_[c].sibling) {
      const unsigned char b = nodes_[c].byte;
      int32_t f = nodes_[n].fail;
      int32_t g = next(f, b);
      while (g < 0 && f != 0) {
        f = nodes_[f].fail;
        g = next(f, b);
      }
      node& child = nodes_[c];
      child.fail = g < 0 ? 0 : g;
      const node& target = nodes_[child.fail];
      // With "she" and "he" registered, the node for "she" fails to the one for "he", which ends a
      // phrase and so becomes its out.
      child.out = target.end ? child.fail : target.out;
      queue.push_back(c);
    }
  }
}

void phraseIndex::scan(std::string_view text) {
  text_ = text;
  link();
  hit_.assign(nodes_.size(), 0);
  int32_t n = 0;
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    int32_t g = next(n, b);
    // Falls back to ever shorter suffixes until one continues with b; at the root the byte is
    // dropped.
    while (g < 0 && n != 0) {
      n = nodes_[n].fail;
      g = next(n, b);
    }
    n = g < 0 ? 0 : g;
    // Mark the phrases ending here; a marked one had its whole chain marked already.
    for (int32_t t = nodes_[n].end ? n : nodes_[n].out; t >= 0 && !hit_[t]; t = nodes_[t].out) {
      hit_[t] = 1;
    }
  }
}

bool phraseIndex::contains(std::string_view phrase) const {
  if (phrase.empty()) return true;
  int32_t n = 0;
  for (const char ch : phrase) {
    n = next(n, static_cast<unsigned char>(ch));
    if (n < 0) break;
  }
  // Only a node that ends a phrase and existed at scan time has a usable mark. Prefixes and
  // unregistered phrases are searched for directly.
  if (n > 0 && nodes_[n].end && static_cast<size_t>(n) < hit_.size()) return hit_[n] != 0;
  return text_.find(phrase) != std::string_view::npos;
}

}  // namespace kestovan::capability
