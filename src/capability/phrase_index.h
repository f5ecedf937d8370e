// Which of many phrases occur in one text, found in a single pass.
//
// Routing asks, for every entry of a catalogue of hundreds, whether a handful of phrases occur in
// a user text that may run to hundreds of kilobytes; a substring search per phrase reads the text
// thousands of times. The index registers every phrase routing will ask for, then reads the text
// once through an Aho-Corasick automaton over bytes (a trie with failure links; children kept as
// sibling lists, the root's as a table). Answers are exact byte containment, the same as a direct
// search would give; a phrase that was not registered is searched for directly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kestovan::capability {

class phraseIndex {
 public:
  phraseIndex();

  // Room for phrases of about this many bytes in all.
  void reserve(size_t bytes);
  // Registers a phrase before scan; the empty phrase needs none (every text contains it).
  void add(std::string_view phrase);
  // Reads text once and records which registered phrases occur in it. text must outlive the
  // index; call it once, after every add.
  void scan(std::string_view text);
  // Whether the scanned text contains phrase.
  bool contains(std::string_view phrase) const;

 private:
  struct node {
    int32_t child = -1;    // first child
    int32_t sibling = -1;  // next child of the same parent
    int32_t fail = 0;      // longest proper suffix that is a trie node
    int32_t out = -1;      // nearest phrase end on the fail chain, excluding this node
    unsigned char byte = 0;
    bool end = false;  // a registered phrase ends here
  };

  int32_t next(int32_t n, unsigned char b) const;
  void link();

  std::vector<node> nodes_;
  std::array<int32_t, 256> root_{};
  std::vector<char> hit_;  // per node: the phrase ending there occurs in the text
  std::string_view text_;
};

}  // namespace kestovan::capability
