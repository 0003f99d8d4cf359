// The default collide settings tuples: made once, in memory, holding their types' schema defaults.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kbag/kkstate.h"
#include "kbag/kksystem.h"
#include "kcollide/collidedefaults.h"
#include "kschema/kkschema.h"

TEST(CollideDefaults, MadeOnceWithTheSchemaDefaults)
{
    // Run whole, the program may have started the library and made the tuples in an earlier test; the
    // counts then start from before that.
    if (initBst)
        kkInit();
    const bool made = KC::gCollideSolverInfoDefault != 0;
    const int32_t before = kkSlotsInUse() - (made ? 3 : 0);

    KC::RegisterCollideDefaults();
    ASSERT_GT(KC::gCollideSolverInfoDefault, 0);
    // Made in the order solver, deactivation, behaviour.
    EXPECT_LT(KC::gCollideSolverInfoDefault, KC::gCollideDeactivationInfoDefault);
    EXPECT_LT(KC::gCollideDeactivationInfoDefault, KC::gCollideBehaviourDefault);
    EXPECT_EQ(kkSlotsInUse(), before + 3);

    const int32_t first[] = {KC::gCollideSolverInfoDefault, KC::gCollideDeactivationInfoDefault,
                             KC::gCollideBehaviourDefault};
    KC::RegisterCollideDefaults();  // a second call keeps the tuples and their slots
    EXPECT_EQ(kkSlotsInUse(), before + 3);
    EXPECT_EQ(KC::gCollideSolverInfoDefault, first[0]);
    EXPECT_EQ(KC::gCollideDeactivationInfoDefault, first[1]);
    EXPECT_EQ(KC::gCollideBehaviourDefault, first[2]);

    EXPECT_STREQ(kkTupleName(KC::gCollideSolverInfoDefault), "collide_solver_info_default");
    EXPECT_STREQ(kkTupleName(KC::gCollideDeactivationInfoDefault), "collide_deactivation_info_default");
    EXPECT_STREQ(kkTupleName(KC::gCollideBehaviourDefault), "collide_behaviour_default");

    // Bodies read the solver's iteration count as the 32-bit value at byte 20.
    auto* solver = static_cast<kkCollideSolverInfo*>(kkTupleAddress(KC::gCollideSolverInfoDefault, kkCollideSolverInfo_tag));
    ASSERT_NE(solver, nullptr);
    int32_t iterations = 0;
    std::memcpy(&iterations, reinterpret_cast<const char*>(solver) + 20, sizeof iterations);
    EXPECT_EQ(iterations, 6);
    EXPECT_EQ(solver->numberOfPGSIterations, 10);

    auto* deactivation = static_cast<kkCollideDeactivationInfo*>(
        kkTupleAddress(KC::gCollideDeactivationInfoDefault, kkCollideDeactivationInfo_tag));
    ASSERT_NE(deactivation, nullptr);
    EXPECT_EQ(deactivation->numberOfInactiveIntegrationsUntilObjectIsDeactivated, 16);
    EXPECT_EQ(deactivation->numberOfIntegrationStepsAfterWhenObjectIsForcedToSleep, 2500);

    auto* behaviour = static_cast<kkCollideBehaviour*>(kkTupleAddress(KC::gCollideBehaviourDefault, kkCollideBehaviour_tag));
    ASSERT_NE(behaviour, nullptr);
    EXPECT_EQ(behaviour->flags, 0u);
    EXPECT_FLOAT_EQ(behaviour->tolerance, 0.25f);
    EXPECT_FLOAT_EQ(behaviour->restitutionScale, 0.15f);
}
