// Selective suspend of USB hubs and of the platform's I2C host controllers,
// switched off while the program works and back on when it is done.
//
// The switch is WMI's MSPower_DeviceEnable block of each device node: Enable
// 1 lets the device suspend itself. Only devices this library found on and
// switched off are switched back on. Two families do this, one per device
// set, each with its own memory of the devices it has examined.
//
// Nothing here takes a lock: each map is used by one thread at a time (the
// main thread at start-up and exit, the thread that drives the hubs
// otherwise).
#pragma once

#include <map>

#include "platform/win_types.h"

// Device instance -> 1 when this library switched its selective suspend off,
// 0 when it examined the device and left it as it was. A device in the map
// is never switched off again; entries stay until the process ends.
extern std::map<DWORD, int> g_DevSSState;        // USB hubs
extern std::map<DWORD, int> g_PchI2CDevSSState;  // PCH I2C controllers

// Switches one device's selective suspend off. `previous` becomes -1 when
// this call found it on and switched it off, 0 when it was found off or the
// write was refused; it is left alone when the device has no such switch.
// 1 for success (also when there was nothing to do), 0 for failure.
BOOL QnHub_TurnOffHubSS(DWORD devInst, int& previous);
// Switches one device's selective suspend on when it is off; 1 / 0.
BOOL QnHub_TurnOnHubSS(DWORD devInst);
// Switches one hub off unless the hub family has seen it already, and
// remembers it when it was switched off; 1 / 0. The hub transport calls it
// before it probes or opens a hub.
BOOL QnHub_TurnOffHubSS(DWORD devInst);
// Every present hub not yet seen; 1, or 0 when a device failed (the walk
// stops there).
BOOL QnHub_TurnOffAllHubSS();
// false: QnHub_TurnOffAllHubSS, 0 when it succeeded, else 87. true: switches
// back on the present hubs this family switched off; 0, or 87 at the first
// failure (the walk stops there).
DWORD QnHub_TurnOnAllHubSS(bool on);

// The same for the System-class devices described as I2C host controllers.
BOOL PCHI2C_TurnOffSS(DWORD devInst, int& previous);
BOOL PCHI2C_TurnOnSS(DWORD devInst);
BOOL PCHI2C_TurnOffAllSS();
DWORD PCHI2C_TurnOnAllSS(bool on);
// False when the process is not elevated (then no device is touched);
// otherwise switches all PCH I2C controllers off and returns true, whatever
// that gave.
bool PCHI2C_DisableSS();
// Switches back on what PCHI2C_DisableSS switched off; always true.
bool PCHI2C_EnableSS();

// Start-up and exit of the hub family: all hubs off, all hubs back on.
// Always true.
bool QnHub_InitLib();
bool QnHub_UnInitLib();
