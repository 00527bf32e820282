// The current chip operation object and the engine's start and exit steps.
//
// The object's class follows the memory type and the bus family the program
// works on (g_nProjectType, g_nBusType): callers set those, re-create the
// object and copy their settings into it afterwards, since a new object
// starts from its defaults. The functions here run on the UI thread (the
// main thread in a command-line run), between the worker's operations.
#pragma once

#include "engine/chip_object.h"
#include "platform/win_types.h"

// The current object, null when the target has no chip class.
extern CDevFlow* g_pDevFlow;

// The outside WMI library "zADARADUVod.dll" of the program folder, while it
// is loaded; nothing of it is ever called.
extern HMODULE g_hWmiLibrary;

// The target key of a memory type and a bus family.
constexpr DWORD DevFlowKey(int projectType, int busType) {
    return (static_cast<DWORD>(projectType) << 16) | (static_cast<DWORD>(busType) << 8) | 0xFF;
}

// Destroys the current object, then makes the one of the target; any other
// combination makes none. The exit code is 0 afterwards either way.
void CreateDevFlow();
// Closes the current object's connections and releases it; nothing without
// one.
void DestroyDevFlow();
// The same for an object made beside the current one (not named by
// g_pDevFlow): its connections closed, its levels released, then deleted.
void ReleaseDevFlow(CDevFlow* flow);

// Start-up: releases what a previous start made, loads the WMI library,
// makes the OS record and the chip-type description (choosing and reading
// the chip-type INI) and the chip operation object.
void InitAppGlobals();
// Exit: the object destroyed, "Ini Name" written back and the chip-type
// description deleted, the OS record's modules freed and the record
// deleted, the main and hub-test dialog pointers cleared, the WMI library
// freed.
void ReleaseAppGlobals();
