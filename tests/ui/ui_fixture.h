// Runs a test dialog with a script of the operator's actions posted ahead
// of its loop, and answers modal calls from a script.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "platform/ui/modal_services.h"
#include "platform/ui/operator.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "tests/ui/test_dialog.h"

namespace uitest {

// The note that ends a scripted run once everything posted before it ran.
constexpr WPARAM kEndNote = 9999;

class UiTest : public ::testing::Test {
protected:
    UiTest() : services([](const std::string& failure) { ADD_FAILURE() << failure; }) {}
    void SetUp() override { ui::SetModalServices(&services); }
    void TearDown() override {
        ui::SetModalServices(nullptr);
        ui::SetDialogShownHook(nullptr);
        EXPECT_EQ(services.Pending(), 0u) << "expected modal calls not made";
    }

    // Runs the dialog: the script posts what the operator does, then a note
    // ends the dialog once all of it ran.
    INT_PTR Run(CTestDlg& dialog, std::function<void(CTestDlg&)> script) {
        auto init = dialog.onInit;
        dialog.onInit = [init, script](CTestDlg& d) {
            if (init) init(d);
            if (script) script(d);
            d.PostMessage(WM_TEST_NOTE, kEndNote);
        };
        auto note = dialog.onNote;
        dialog.onNote = [note](CTestDlg& d, WPARAM w) {
            if (w == kEndNote) {
                d.EndDialog(static_cast<int>(kEndNote));
            } else if (note) {
                note(d, w);
            }
        };
        return dialog.DoModal();
    }

    // The events up to the end note or the window's end.
    static std::vector<std::string> Until(const std::vector<std::string>& events) {
        std::vector<std::string> out;
        for (const std::string& e : events) {
            if (e == "note " + std::to_string(kEndNote) || e == "WM_DESTROY") break;
            out.push_back(e);
        }
        return out;
    }

    ui::ScriptedServices services;
};

inline HWND Item(CWnd& dialog, int id) { return dialog.GetDlgItem(id)->m_hWnd; }

}  // namespace uitest
