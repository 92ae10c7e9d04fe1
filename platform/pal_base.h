// Basic types and calling-convention macros shared by every platform header.
#pragma once

#include <cstdint>

#ifdef _WIN32
#define PAL_API __stdcall
using HChar = wchar_t;  // UTF-16 code unit on Windows
#else
#define PAL_API
using HChar = char16_t;  // UTF-16 code unit elsewhere
#endif

#if defined(_WIN32)
#define PAL_EXPORT __declspec(dllexport)
#else
#define PAL_EXPORT __attribute__((visibility("default")))
#endif

#ifndef _WIN32
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using IPAddr = std::uint32_t;
using BOOL = int;
#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif
#endif
