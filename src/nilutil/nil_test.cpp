#include "nilutil/nil.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kestovan::nilutil {
namespace {

class Collaborator {
 public:
  virtual ~Collaborator() = default;
  virtual int Answer() const = 0;
};

class Concrete final : public Collaborator {
 public:
  int Answer() const override { return 42; }
};

struct Plain {
  int a = 0;
  std::string b;
};

int FreeFunction() { return 1; }

TEST(IsNil, EmptyAndNullReferencesAreNil) {
  std::shared_ptr<Collaborator> empty_interface;
  EXPECT_TRUE(IsNil(empty_interface));
  // A null pointer of the concrete type held as the interface.
  Concrete* null_concrete = nullptr;
  std::shared_ptr<Collaborator> typed_null(null_concrete, [](Collaborator*) {});
  EXPECT_TRUE(IsNil(typed_null));
  EXPECT_TRUE(IsNil(std::unique_ptr<Collaborator>()));
  EXPECT_TRUE(IsNil(static_cast<const Collaborator*>(nullptr)));
  EXPECT_TRUE(IsNil(std::function<void()>()));
  EXPECT_TRUE(IsNil(static_cast<int (*)()>(nullptr)));
  EXPECT_TRUE(IsNil(static_cast<int Plain::*>(nullptr)));
  EXPECT_TRUE(IsNil(std::optional<int>()));
  EXPECT_TRUE(IsNil(nullptr));
}

TEST(IsNil, PresentValuesAreNotNil) {
  auto zero_struct = std::make_shared<Plain>();
  EXPECT_FALSE(IsNil(zero_struct));
  EXPECT_FALSE(IsNil(std::shared_ptr<Collaborator>(std::make_shared<Concrete>())));
  EXPECT_FALSE(IsNil(std::make_unique<Plain>()));
  Plain local;
  EXPECT_FALSE(IsNil(&local));
  EXPECT_FALSE(IsNil(std::function<int()>(FreeFunction)));
  EXPECT_FALSE(IsNil(&FreeFunction));
  EXPECT_FALSE(IsNil(&Plain::a));
  EXPECT_FALSE(IsNil(std::optional<int>(0)));
}

TEST(IsNil, ValuesAreNeverNil) {
  EXPECT_FALSE(IsNil(0));
  EXPECT_FALSE(IsNil(0.0));
  EXPECT_FALSE(IsNil(false));
  EXPECT_FALSE(IsNil(std::string()));
  EXPECT_FALSE(IsNil(Plain{}));
  EXPECT_FALSE(IsNil(std::vector<int>()));
  EXPECT_FALSE(IsNil(std::map<std::string, int>()));
  EXPECT_FALSE(IsNil(static_cast<void*>(nullptr)));
  static_assert(!IsNil(0) && IsNil(nullptr));
}

}  // namespace
}  // namespace kestovan::nilutil
