// The detail editor as the main window holds it: a stand-in owner (a test
// dialog implementing the editor's view of the main window) makes the
// detail dialog, rebuilds its pages and then runs the test's steps one
// after the other, each once everything the one before posted has run.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "config/dev_type_info.h"
#include "config/messages.h"
#include "editors/detail_dlg.h"
#include "platform/ui/operator.h"
#include "tests/editors/editor_fixture.h"
#include "tests/support/temp_folder.h"

namespace editortest {

struct Posted {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool operator==(const Posted&) const = default;
};

inline void PrintTo(const Posted& p, std::ostream* os) {
    *os << "{0x" << std::hex << p.message << std::dec << ", " << p.wParam << ", " << p.lParam << "}";
}

class OwnerStandIn : public CDialogEx, public IDetailOwner, public IStatusWindow {
public:
    using Step = std::function<void(OwnerStandIn&)>;
    OwnerStandIn() : CDialogEx(9000) {}
    HWND GetSafeHwnd() const override { return m_hWnd; }

    CDetailDlg detail;
    std::vector<Step> steps;
    bool rebuild = true;
    // Takes the worker's broadcasts as the standard main window does.
    bool mainWindow = false;
    int devicesReady = 0;
    // What reached the owner: its posts and how often its flags were cleared.
    std::vector<Posted> posts;
    int clears = 0;
    std::wstring strings[3];
    // What the detail dialog was asked to do, by message.
    std::vector<Posted> detailRequests;

    CWnd* GetOwnerWnd() override { return this; }
    void ClearChangeFlags() override { ++clears; }
    std::wstring GetStringText(StringText which) override { return strings[which]; }

    BOOL OnInitDialog() override {
        CDialogEx::OnInitDialog();
        g_pDetailOwner = this;
        if (mainWindow) g_pMainDlg = this;
        detail.Create(this);
        if (rebuild) detail.RebuildPages();
        PostMessage(kNextStep, kHops, 0);
        return TRUE;
    }

    DECLARE_MESSAGE_MAP()

protected:
    // The main window hides the detail dialog on its ">" button and
    // forwards a data change to it.
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override {
        if (LOWORD(static_cast<DWORD>(wParam)) == IDC_DETAIL_TOGGLE) {
            posts.push_back({WM_COMMAND, wParam, lParam});
            detail.ShowWindow(SW_HIDE);
            return TRUE;
        }
        return CDialogEx::OnCommand(wParam, lParam);
    }
    void OnDestroy() {
        if (detail.GetSafeHwnd()) detail.DestroyWindow();
        g_pDetailOwner = nullptr;
        if (g_pMainDlg.load() == this) g_pMainDlg = nullptr;
        Default();
    }

private:
    static constexpr UINT kNextStep = WM_USER + 0x301;
    // The note goes round the queue this often before the next step, so
    // what a step's actions post in turn has run.
    static constexpr WPARAM kHops = 8;
    std::size_t m_next = 0;

public:
    LRESULT OnDataChanged(WPARAM w, LPARAM l) {
        posts.push_back({WM_DATA_CHANGED, w, l});
        detail.SendMessage(WM_DATA_CHANGED, w, l);
        return 0;
    }
    // The device opened again: the main window rebuilds the detail pages.
    LRESULT OnDeviceReady(WPARAM, LPARAM) {
        ++devicesReady;
        detail.RebuildPages();
        return 0;
    }
    LRESULT OnShowError(WPARAM w, LPARAM l) {
        posts.push_back({WM_SHOW_ERROR, w, l});
        return 0;
    }
    LRESULT OnNextStep(WPARAM hops, LPARAM) {
        if (hops > 0) {
            PostMessage(kNextStep, hops - 1, 0);
            return 0;
        }
        if (m_next < steps.size()) {
            steps[m_next++](*this);
            PostMessage(kNextStep, kHops, 0);
            return 0;
        }
        EndDialog(IDOK);
        return 0;
    }
};


class DetailTest : public EditorTest {
protected:
    void SetUp() override {
        EditorTest::SetUp();
        g_pIcTypeIni->m_listIniNames.clear();
        g_pIcTypeIni->AddIniName(L"CHIP.INI");
    }
    void TearDown() override {
        g_pDevTypeInfo = nullptr;
        EditorTest::TearDown();
    }

    // The chip object holds the bytes and answers the accessors.
    void Hold(CDevFlow& object, const std::vector<BYTE>& bytes) {
        HoldImage(object, bytes);
        g_pDevTypeInfo = &object;
    }

    void Run(std::vector<OwnerStandIn::Step> steps, OwnerStandIn::Step check = nullptr, bool mainWindow = false) {
        OwnerStandIn owner;
        owner.mainWindow = mainWindow;
        owner.steps = std::move(steps);
        for (int i = 0; i < 3; ++i) owner.strings[i] = strings[i];
        if (check) owner.steps.push_back(std::move(check));
        owner.DoModal();
        posts = owner.posts;
        clears = owner.clears;
        devicesReady = owner.devicesReady;
    }

    static std::vector<BYTE> ReadFile(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void WriteFile(const std::filesystem::path& path, const std::vector<BYTE>& bytes) {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    std::vector<Posted> posts;
    int clears = 0;
    int devicesReady = 0;
    std::wstring strings[3];
};

}  // namespace editortest
