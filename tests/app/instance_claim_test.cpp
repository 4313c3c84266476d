#include "app/instance_claim.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace kva {
namespace {

// A claim held on another descriptor stands for another instance's: the
// system's lock tells two descriptors apart as it tells two processes.
TEST(InstanceClaim, APortIsAnotherInstancesOnlyWhileItsHolderLivesAndNamesIt) {
    test::temp_home home;
    std::optional<instance_claim> first;
    first.emplace();
    first->take();
    EXPECT_FALSE(instance_claim::port_held_by_other_instance(9000)) << "no port noted before the gateway listens";
    first->take(9000);
    EXPECT_EQ(test::read_file(home.data() / "instance.lock"), "9000");
    EXPECT_TRUE(instance_claim::port_held_by_other_instance(9000));
    EXPECT_FALSE(instance_claim::port_held_by_other_instance(9001)) << "another program has that one";

    instance_claim second;
    second.take(9001);  // held: the second instance notes nothing
    EXPECT_EQ(test::read_file(home.data() / "instance.lock"), "9000");

    first.reset();  // the first instance ends: the system lets its lock go
    EXPECT_FALSE(instance_claim::port_held_by_other_instance(9000));
    second.take();  // a restart's new run takes over, and forgets the old port
    EXPECT_EQ(test::read_file(home.data() / "instance.lock"), "");
}

}  // namespace
}  // namespace kva
