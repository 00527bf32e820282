/*
 * Keeps one console screen buffer in memory and renders it as a stream of text to standard output
 * or to a sink. The console functions first check their handle with AttachedOutput, then call
 * ConsoleDevice, which changes the ScreenModel and emits what the change shows, all under its
 * mutex. Because output is a stream, moving left means a carriage return and reprinting cells from
 * the model, so the model must match what was written. A second mutex guards the table of standard
 * handles per process; where both are needed, it is taken first.
 */
#include "platform/console.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/utf.h"
#include "platform/win_errors.h"

namespace platform {

namespace {

// Red, green and blue without intensity. ColourEscape turns it into a reset.
constexpr WORD kDefaultAttributes = 0x07;
// Used with a sink, when output is not a terminal, and for a terminal that does not report its
// size.
constexpr SHORT kPlainWidth = 80;
constexpr SHORT kPlainWindowRows = 25;

struct Cell {
    wchar_t ch = L' ';
    WORD attributes = kDefaultAttributes;
};

// The screen buffer's cells and cursor, without any rendering.
class ScreenModel {
public:
    // The buffer always has Console::kRows rows; windowRows only sets how many count as visible.
    // m_scrolls runs on, since its reader compares two readings around one Put.
    void Reset(SHORT width, SHORT windowRows) {
        m_width = width;
        m_windowRows = windowRows;
        m_cursor = {0, 0};
        m_attributes = kDefaultAttributes;
        m_cells.assign(static_cast<std::size_t>(width) * Console::kRows, Cell{});
    }

    SHORT Width() const { return m_width; }
    SHORT WindowRows() const { return m_windowRows; }
    COORD Cursor() const { return m_cursor; }
    // Does not check the position; the caller must have passed it through Contains, or the next
    // Put would index outside the cells.
    void SetCursor(COORD position) { m_cursor = position; }
    WORD Attributes() const { return m_attributes; }
    void SetAttributes(WORD attributes) { m_attributes = attributes; }

    // Index has no bounds check, so positions that come from a program go through here first.
    bool Contains(COORD c) const { return c.X >= 0 && c.Y >= 0 && c.X < m_width && c.Y < Console::kRows; }
    const Cell& At(int x, int y) const { return m_cells[Index(x, y)]; }

    // Puts ch with the current attributes at the cursor and advances; true
    // when that wrapped to the next row.
    bool Put(wchar_t ch) {
        m_cells[Index(m_cursor.X, m_cursor.Y)] = {ch, m_attributes};
        // At width 80, a character put in column 79 moves the cursor to column 0 of the next row
        // at once.
        if (++m_cursor.X < m_width) return false;
        NewLine();
        return true;
    }

    // A line feed also returns to column 0. On the last row the cursor stays where it is and the
    // contents move up instead.
    void NewLine() {
        m_cursor.X = 0;
        if (m_cursor.Y + 1 < Console::kRows) ++m_cursor.Y;
        else Scroll();
    }

    // How often the buffer has scrolled by a row.
    std::uint64_t Scrolls() const { return m_scrolls; }

    void CarriageReturn() { m_cursor.X = 0; }

    // Cells are stored row after row, so a read runs on from the end of one row into the next.
    DWORD Read(COORD from, wchar_t* buffer, DWORD count) const {
        std::size_t start = Index(from.X, from.Y);
        DWORD n = CellsFrom(start, count);
        for (DWORD i = 0; i < n; ++i) buffer[i] = m_cells[start + i].ch;
        return n;
    }

    // Changes characters only; the cells' attributes and the cursor stay as they were.
    DWORD Fill(COORD from, wchar_t ch, DWORD count) {
        std::size_t start = Index(from.X, from.Y);
        DWORD n = CellsFrom(start, count);
        for (DWORD i = 0; i < n; ++i) m_cells[start + i].ch = ch;
        return n;
    }

private:
    // Row by row: at width 80, column 5 of row 2 is cell 165.
    std::size_t Index(int x, int y) const {
        return static_cast<std::size_t>(y) * static_cast<std::size_t>(m_width) + static_cast<std::size_t>(x);
    }

    // Cuts count at the end of the buffer: 100 cells asked for 10 before the end gives 10. start
    // must lie inside the buffer, or the unsigned subtraction would wrap.
    DWORD CellsFrom(std::size_t start, DWORD count) const {
        return static_cast<DWORD>(std::min<std::size_t>(count, m_cells.size() - start));
    }

    // Drops the top row and adds a blank one in the default colour at the bottom, so the cell
    // count stays the same.
    void Scroll() {
        ++m_scrolls;
        m_cells.erase(m_cells.begin(), m_cells.begin() + m_width);
        m_cells.resize(static_cast<std::size_t>(m_width) * Console::kRows, Cell{});
    }

    SHORT m_width = kPlainWidth;
    SHORT m_windowRows = kPlainWindowRows;
    COORD m_cursor{0, 0};
    WORD m_attributes = kDefaultAttributes;
    std::vector<Cell> m_cells;
    std::uint64_t m_scrolls = 0;
};

// Uses only the low four bits; background bits are not rendered. Intense red has colour bits 1 in
// ANSI order and gives 90 + 1, the escape "\x1b[91m".
std::string ColourEscape(WORD attributes) {
    int fg = attributes & 0x0F;
    if (fg == kDefaultAttributes) return "\x1b[0m";
    // The console's bits are blue 1, green 2, red 4; ANSI counts red 1,
    // green 2, blue 4, and 90..97 are the intense colours.
    int ansi = ((fg & FOREGROUND_RED) ? 1 : 0) | ((fg & FOREGROUND_GREEN) ? 2 : 0) | ((fg & FOREGROUND_BLUE) ? 4 : 0);
    return "\x1b[" + std::to_string(((fg & FOREGROUND_INTENSITY) ? 90 : 30) + ansi) + "m";
}

// The one screen buffer and its rendering. Every member runs under m_mutex,
// so the worker thread's progress and the main thread's messages never
// interleave inside one call.
class ConsoleDevice {
public:
    static ConsoleDevice& Instance() {
        static ConsoleDevice device;
        return device;
    }

    bool OutputExists() {
        std::lock_guard lock(m_mutex);
        // A sink always counts as output. Otherwise fcntl fails when the descriptor is closed.
        return m_sink ? true : fcntl(STDOUT_FILENO, F_GETFD) != -1;
    }

    void Info(CONSOLE_SCREEN_BUFFER_INFO& info) {
        std::lock_guard lock(m_mutex);
        SHORT width = m_model.Width(), height = m_model.WindowRows();
        COORD cursor = m_model.Cursor();
        // The window follows the cursor, which sits on its last row once past the first windowful.
        // With 25 rows, cursor row 30 gives rows 6 to 30, and cursor row 10 gives rows 0 to 24.
        SHORT top = static_cast<SHORT>(std::max(0, cursor.Y - (height - 1)));
        info.dwSize = {width, Console::kRows};
        info.dwCursorPosition = cursor;
        info.wAttributes = m_model.Attributes();
        info.srWindow = {0, top, static_cast<SHORT>(width - 1), static_cast<SHORT>(top + height - 1)};
        info.dwMaximumWindowSize = {width, height};
    }

    void SetAttributes(WORD attributes) {
        std::lock_guard lock(m_mutex);
        // Emits nothing; the escape goes out with the next cell whose colour differs from the one
        // shown.
        m_model.SetAttributes(attributes);
    }

    bool MoveCursor(COORD to) {
        std::lock_guard lock(m_mutex);
        if (!m_model.Contains(to)) return false;
        COORD from = m_model.Cursor();
        m_model.SetCursor(to);
        std::string out;
        // Rows from m_lineStartRow to the cursor's row belong to the current output line and are
        // reached by a carriage return alone. A target outside them needs a vertical move and
        // begins a new line.
        if (to.Y < m_lineStartRow || to.Y > from.Y) {
            m_lineStartRow = to.Y;
            // The model has moved all the same, so later writes and reads use the new position.
            if (!m_terminal) return true;  // an append-only output cannot go back a line
            // Down by line feeds: a cursor-down escape stops at the screen's
            // last line, where the row may not have been shown yet.
            out += to.Y < from.Y ? "\x1b[" + std::to_string(from.Y - to.Y) + "A"
                                 : std::string(static_cast<std::size_t>(to.Y - from.Y), '\n');
        }
        // Reaches the column by reprinting the cells to its left, which also restores their
        // colours.
        AppendLineTo(out, to);
        Emit(out);
        return true;
    }

    void Write(const std::wstring& text) {
        std::lock_guard lock(m_mutex);
        // Collected for the whole text and emitted once, so a sink gets one call for each write.
        std::string out;
        for (wchar_t ch : text) {
            if (ch == L'\n') {
                m_model.NewLine();
                // Read after NewLine, because on the last row the buffer scrolls and the row
                // number stays the same.
                m_lineStartRow = m_model.Cursor().Y;
                out += '\n';
            } else if (ch == L'\r') {
                m_model.CarriageReturn();
                out += '\r';
            } else if (ch == L'\t') {
                // Writes at least one space: from column 5 three, from column 8 eight. A wrap
                // lands on column 0, which also ends the loop.
                do PutRendered(out, L' ');
                while (m_model.Cursor().X % 8 != 0);
            } else {
                PutRendered(out, ch);
            }
        }
        Emit(out);
    }

    bool Read(COORD from, wchar_t* buffer, DWORD count, DWORD& read) {
        std::lock_guard lock(m_mutex);
        if (!m_model.Contains(from)) return false;
        read = m_model.Read(from, buffer, count);
        return true;
    }

    bool Fill(COORD from, wchar_t ch, DWORD count, DWORD& written) {
        std::lock_guard lock(m_mutex);
        if (!m_model.Contains(from)) return false;
        written = m_model.Fill(from, ch, count);
        // The fill changed the model only; this shows the part of it on the cursor's row.
        RenderFillOnCursorRow(from, written);
        return true;
    }

    void SetSink(Console::Sink sink, bool isTerminal) {
        std::lock_guard lock(m_mutex);
        // An empty sink goes back to standard output, with a fresh screen.
        if (!sink) return UseStandardOutput();
        m_sink = std::move(sink);
        m_terminal = isTerminal;
        m_model.Reset(kPlainWidth, kPlainWindowRows);
        // The shown colour and the line start describe output already written, so they must start
        // again with the emptied model.
        m_shownAttributes = kDefaultAttributes;
        m_lineStartRow = 0;
    }

private:
    ConsoleDevice() { UseStandardOutput(); }

    void UseStandardOutput() {
        m_sink = nullptr;
        m_terminal = isatty(STDOUT_FILENO) == 1;
        SHORT width = kPlainWidth, rows = kPlainWindowRows;
        winsize size{};
        if (m_terminal && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) {
            // The terminal's unsigned size could exceed a SHORT, so it is capped. A size of zero
            // keeps the default.
            if (size.ws_col > 0) width = static_cast<SHORT>(std::min<int>(size.ws_col, SHRT_MAX));
            // The window cannot be taller than the buffer.
            if (size.ws_row > 0) rows = static_cast<SHORT>(std::min<int>(size.ws_row, Console::kRows));
        }
        m_model.Reset(width, rows);
        m_shownAttributes = kDefaultAttributes;
        m_lineStartRow = 0;
    }

    void AppendCell(std::string& out, const Cell& cell) {
        // m_shownAttributes is the colour the last escape set, so a run of cells in one colour
        // needs one escape. Output that is not a terminal gets none.
        if (m_terminal && (cell.attributes & 0x0F) != (m_shownAttributes & 0x0F)) {
            out += ColourEscape(cell.attributes);
            m_shownAttributes = cell.attributes;
        }
        // A null character takes up a column in the model, so it is shown as a space to keep the
        // columns in step.
        out += WideToUtf8(std::wstring(1, cell.ch == L'\0' ? L' ' : cell.ch));
    }

    void AppendRow(std::string& out, int row, int upTo) {
        for (int x = 0; x < upTo; ++x) AppendCell(out, m_model.At(x, row));
    }

    // "\r" and the output line's text up to the position, which is in it.
    void AppendLineTo(std::string& out, COORD to) {
        out += '\r';
        // On a terminal the line start is the target row, so this prints nothing. Elsewhere a line
        // that began in row 3 and goes to row 4 prints row 3 in full first.
        for (int row = m_lineStartRow; row < to.Y; ++row) AppendRow(out, row, m_model.Width());
        AppendRow(out, to.Y, to.X);
    }

    void PutRendered(std::string& out, wchar_t ch) {
        Cell cell{ch, m_model.Attributes()};
        // Compared after Put to tell whether the wrap scrolled the buffer.
        std::uint64_t scrolls = m_model.Scrolls();
        bool wrapped = m_model.Put(ch);
        AppendCell(out, cell);
        if (!wrapped) return;
        if (m_terminal) {
            // A terminal holds its cursor after a full row's last column
            // until the next character; this puts it where the model's is.
            out += "\r\n";
            m_lineStartRow = m_model.Cursor().Y;
        } else if (m_model.Scrolls() != scrolls) {
            // The line goes on across the wrap, but the scroll moved its first row up by one. Once
            // that row has left the buffer, the line starts at row 0.
            m_lineStartRow = std::max(0, m_lineStartRow - 1);
        }
    }

    // Shows a fill by reprinting the output line. At width 80 with the cursor in column 10 of row
    // 3, 20 cells from column 5 are cells 245 to 264; the row is printed up to column 25, then
    // again up to column 10 to put the cursor back.
    void RenderFillOnCursorRow(COORD from, DWORD count) {
        COORD cursor = m_model.Cursor();
        long width = m_model.Width();
        long start = from.Y * width + from.X, end = start + static_cast<long>(count);
        long rowStart = cursor.Y * width, rowEnd = rowStart + width;
        // A fill that misses the cursor's row stays in the model and is not shown now.
        if (count == 0 || end <= rowStart || start >= rowEnd) return;
        auto shownTo = static_cast<SHORT>(std::min(end, rowEnd) - rowStart);
        std::string out;
        AppendLineTo(out, COORD{shownTo, cursor.Y});
        // When the fill ends at the cursor, the first reprint has already left it in place.
        if (shownTo != cursor.X) AppendLineTo(out, cursor);
        Emit(out);
    }

    void Emit(const std::string& out) {
        if (out.empty()) return;
        // Called with m_mutex held, so a sink must not call console functions that use the device:
        // the mutex is not recursive.
        if (m_sink) return m_sink(out);
        const char* p = out.data();
        std::size_t left = out.size();
        while (left > 0) {
            // May take only part of the text, so the loop goes on with the rest.
            ssize_t n = ::write(STDOUT_FILENO, p, left);
            // A signal interrupted the call before anything was written; try again.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // nobody reads standard output any more
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }

    std::mutex m_mutex;
    ScreenModel m_model;
    Console::Sink m_sink;
    bool m_terminal = false;
    WORD m_shownAttributes = kDefaultAttributes;
    // The row the output's current line began in: the cursor's row on a
    // terminal; elsewhere rows joined by wrapping are one line, so a move
    // back into an earlier one of them is still a carriage return away.
    int m_lineStartRow = 0;
};

// Whether a process has a console; shared by its three standard handles.
struct Attachment {
    // Atomic because AttachedOutput reads it without g_processesMutex, under which AttachConsole
    // and FreeConsole change it.
    std::atomic<bool> attached{false};
};

constexpr int kInputSlot = 0;
constexpr int kSlots = 3;

// One standard handle. It shares ownership of the attachment, which lives as long as some handle
// to it does.
class ConsoleHandle : public KernelObject {
public:
    ConsoleHandle(int slot, std::shared_ptr<Attachment> attachment)
        : m_slot(slot), m_attachment(std::move(attachment)) {}
    // The standard error handle counts as output too and writes to the same screen.
    bool IsOutput() const { return m_slot != kInputSlot; }
    const std::shared_ptr<Attachment>& attachment() const { return m_attachment; }

private:
    int m_slot;
    std::shared_ptr<Attachment> m_attachment;
};

// A process's console attachment and its standard handles. The handles own
// the attachment, so a process that ends (and its table with it) leaves an
// expired entry that a new process at the same address does not inherit.
struct ProcessConsole {
    std::weak_ptr<Attachment> attachment;
    HANDLE handles[kSlots] = {};
};

std::mutex g_processesMutex;
std::map<const Process*, ProcessConsole> g_processes;

// The current process's entry with valid handles. Holds g_processesMutex.
ProcessConsole& CurrentProcessConsole() {
    // Must come before the lookup below, or a new process at an old address would find the ended
    // one's handles.
    std::erase_if(g_processes, [](const auto& entry) { return entry.second.attachment.expired(); });
    Process& process = CurrentProcess();
    ProcessConsole& entry = g_processes[&process];
    std::shared_ptr<Attachment> attachment = entry.attachment.lock();
    if (!attachment) {
        // The entry holds only a weak pointer, so this local one keeps the attachment alive until
        // the handles made below own it.
        attachment = std::make_shared<Attachment>();
        entry.attachment = attachment;
    }
    for (int slot = 0; slot < kSlots; ++slot) {
        auto existing = process.LookupAs<ConsoleHandle>(entry.handles[slot]);
        // Replaces a handle that no longer names a console object of this attachment, for example
        // after its value was reused for something else.
        if (!existing || existing->attachment() != attachment)
            entry.handles[slot] = process.Insert(std::make_shared<ConsoleHandle>(slot, attachment));
    }
    return entry;
}

// The console output handle h names, attached; null with
// ERROR_INVALID_HANDLE for anything else.
std::shared_ptr<ConsoleHandle> AttachedOutput(HANDLE h) {
    std::shared_ptr<ConsoleHandle> console;
    if (h != nullptr && h != INVALID_HANDLE_VALUE) console = CurrentProcess().LookupAs<ConsoleHandle>(h);
    // Being attached is checked on each call, so handles obtained before AttachConsole begin to
    // work after it and stop after FreeConsole.
    if (!console || !console->IsOutput() || !console->attachment()->attached) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return console;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace

void Console::SetSinkForTesting(Sink sink, bool isTerminal) {
    ConsoleDevice::Instance().SetSink(std::move(sink), isTerminal);
}

}  // namespace platform

using platform::AttachedOutput;
using platform::ConsoleDevice;

HANDLE GetStdHandle(DWORD stdHandle) {
    int slot = stdHandle == STD_INPUT_HANDLE ? 0 : stdHandle == STD_OUTPUT_HANDLE ? 1 : stdHandle == STD_ERROR_HANDLE ? 2 : -1;
    if (slot < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    std::lock_guard lock(platform::g_processesMutex);
    // The handles exist whether or not the process is attached. The lock covers the read because
    // the returned reference points into the shared map.
    return platform::CurrentProcessConsole().handles[slot];
}

BOOL AttachConsole(DWORD processId) {
    if (processId != ATTACH_PARENT_PROCESS) return platform::Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(platform::g_processesMutex);
    // Never null: the handles just ensured own the attachment.
    auto attachment = platform::CurrentProcessConsole().attachment.lock();
    if (attachment->attached) return platform::Fail(ERROR_ACCESS_DENIED);
    // Takes the device's mutex while g_processesMutex is held; device code must not take them the
    // other way round.
    if (!ConsoleDevice::Instance().OutputExists()) return platform::Fail(ERROR_INVALID_HANDLE);
    attachment->attached = true;
    return TRUE;
}

BOOL FreeConsole() {
    std::lock_guard lock(platform::g_processesMutex);
    // The handles stay in the table, so a later AttachConsole makes the same ones work again.
    // Succeeds even when nothing was attached.
    platform::CurrentProcessConsole().attachment.lock()->attached = false;
    return TRUE;
}

BOOL GetConsoleScreenBufferInfo(HANDLE console, CONSOLE_SCREEN_BUFFER_INFO* info) {
    // The handle is checked before the pointer, so a call with both wrong reports the handle.
    if (!AttachedOutput(console)) return FALSE;
    if (info == nullptr) return platform::Fail(ERROR_INVALID_PARAMETER);
    ConsoleDevice::Instance().Info(*info);
    return TRUE;
}

BOOL SetConsoleTextAttribute(HANDLE console, WORD attributes) {
    if (!AttachedOutput(console)) return FALSE;
    ConsoleDevice::Instance().SetAttributes(attributes);
    return TRUE;
}

BOOL SetConsoleCursorPosition(HANDLE console, COORD position) {
    if (!AttachedOutput(console)) return FALSE;
    if (!ConsoleDevice::Instance().MoveCursor(position)) return platform::Fail(ERROR_INVALID_PARAMETER);
    return TRUE;
}

BOOL WriteConsoleW(HANDLE console, const void* buffer, DWORD count, LPDWORD written, LPVOID reserved) {
    if (!AttachedOutput(console)) return FALSE;
    if (buffer == nullptr && count > 0) return platform::Fail(ERROR_INVALID_PARAMETER);
    // Takes exactly count characters; no terminator is needed, and a null inside is written like
    // another character.
    if (count > 0) ConsoleDevice::Instance().Write(std::wstring(static_cast<const wchar_t*>(buffer), count));
    // Reports the full count, since Write returns no failure.
    if (written != nullptr) *written = count;
    return TRUE;
}

BOOL WriteConsoleA(HANDLE console, const void* buffer, DWORD count, LPDWORD written, LPVOID reserved) {
    if (!AttachedOutput(console)) return FALSE;
    if (buffer == nullptr && count > 0) return platform::Fail(ERROR_INVALID_PARAMETER);
    if (count > 0)
        ConsoleDevice::Instance().Write(platform::AnsiToWide(std::string(static_cast<const char*>(buffer), count)));
    // Counts the bytes passed in, not the characters they became.
    if (written != nullptr) *written = count;
    return TRUE;
}

BOOL ReadConsoleOutputCharacterW(HANDLE console, LPWSTR buffer, DWORD count, COORD position, LPDWORD read) {
    if (!AttachedOutput(console)) return FALSE;
    if (read == nullptr || (buffer == nullptr && count > 0)) return platform::Fail(ERROR_INVALID_PARAMETER);
    // The count read is smaller than asked when the buffer ends first, and no terminator is added.
    if (!ConsoleDevice::Instance().Read(position, buffer, count, *read)) return platform::Fail(ERROR_INVALID_PARAMETER);
    return TRUE;
}

BOOL FillConsoleOutputCharacterW(HANDLE console, WCHAR character, DWORD count, COORD position, LPDWORD written) {
    if (!AttachedOutput(console)) return FALSE;
    if (written == nullptr) return platform::Fail(ERROR_INVALID_PARAMETER);
    // The count written is likewise cut at the end of the buffer; a start outside it fails and
    // changes nothing.
    if (!ConsoleDevice::Instance().Fill(position, character, count, *written))
        return platform::Fail(ERROR_INVALID_PARAMETER);
    return TRUE;
}
