// How the operations answer where a class has no body of its own: every
// slot of a serial-flash object keeps its default, and the flash classes'
// operations whose bodies are still to come answer the same way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/messages.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/operation_slots.h"
#include "tests/support/temp_folder.h"

namespace {

constexpr DWORD kUntouched = 12345;

class Defaults : public EngineTest {
protected:
    // Runs one slot from a known exit code and checks its answer.
    void ExpectAnswer(CDevFlow& flow, const OperationSlot& slot, Answer answer) {
        SCOPED_TRACE(std::to_string(slot.slot) + " " + slot.name);
        g_dwErrorCode = kUntouched;
        const int result = slot.call(flow);
        const std::vector<Posted> posted = TakePosted();
        switch (answer) {
        case Answer::Accessor:
            EXPECT_EQ(result, 1) << "the default value";
            EXPECT_TRUE(posted.empty());
            EXPECT_EQ(g_dwErrorCode, kUntouched);
            break;
        case Answer::NotSupported:
            EXPECT_EQ(result, 0);
            EXPECT_EQ(posted, (std::vector<Posted>{{WM_SHOW_ERROR, 41500}}));
            // The broadcast keeps the failure while no main dialog exists.
            EXPECT_EQ(g_dwErrorCode, 41500u);
            break;
        case Answer::Command:
            EXPECT_EQ(result, 0);
            EXPECT_TRUE(posted.empty());
            EXPECT_EQ(g_dwErrorCode, 41500u);
            break;
        case Answer::Zero:
            EXPECT_EQ(result, 0);
            EXPECT_TRUE(posted.empty());
            EXPECT_EQ(g_dwErrorCode, kUntouched);
            break;
        case Answer::Body:
            break;
        case Answer::Quiet:
            EXPECT_TRUE(posted.empty());
            EXPECT_EQ(g_dwErrorCode, kUntouched);
            break;
        case Answer::Closed:
            EXPECT_EQ(result, 1);
            EXPECT_TRUE(posted.empty());
            EXPECT_EQ(g_dwErrorCode, kUntouched);
            break;
        }
    }
    // Where the bodies that write files beside the program write them.
    ProgramFolder program;
};

TEST_F(Defaults, ASerialFlashObjectAnswersEverySlotWithItsDefault) {
    for (int busType : {USB, PCIE}) {
        CDevFlow* flow = Create(SERIALFLASH, busType);
        ASSERT_NE(flow, nullptr);
        EXPECT_EQ(dynamic_cast<CFlashInfo*>(flow), nullptr) << "88 slots, no flash operations";
        int slots = 0;
        for (const OperationSlot& slot : OperationSlots()) {
            if (slot.slot >= 88) break;
            ASSERT_EQ(slot.slot, slots++) << "the table keeps its order";
            ExpectAnswer(*flow, slot, slot.answer);
        }
        EXPECT_EQ(slots, 88);
    }
}

// A flash operation has no default; until its body comes it answers as the
// defaults of its kind do, in every flash class.
TEST_F(Defaults, FlashOperationsWithoutTheirBodiesAnswerNotSupported) {
    for (auto [projectType, busType] : {std::pair{FLASH, SM}, {FLASH, USB}, {FLASH, PCIE}}) {
        CDevFlow* flow = Create(projectType, busType);
        ASSERT_NE(flow, nullptr);
        for (const OperationSlot& slot : OperationSlots())
            if (slot.slot >= 88 && slot.answer != Answer::Body) ExpectAnswer(*flow, slot, slot.answer);
    }
}

// The overrides whose bodies are still to come never report success: the
// bus-host steps of a class without them.
TEST_F(Defaults, OverridesWithoutTheirBodiesAnswerAsTheDefaults) {
    const std::vector<OperationSlot> slots = OperationSlots();
    struct Case {
        int projectType;
        int busType;
        int slot;
        Answer answer;
    };
    const Case cases[] = {
        {FLASH, SM, 0, Answer::Closed},
        {FLASH, PCIE, 71, Answer::Zero},
        {FLASH, PCIE, 72, Answer::Zero},
    };
    for (const Case& c : cases) {
        CDevFlow* flow = Create(c.projectType, c.busType);
        ASSERT_NE(flow, nullptr);
        SCOPED_TRACE(std::to_string(c.projectType) + "/" + std::to_string(c.busType));
        ExpectAnswer(*flow, slots[c.slot], c.answer);
    }
}

}  // namespace
