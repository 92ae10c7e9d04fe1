// Registry access of the utility library: plain access (HRegEdit) and the
// configuration store with its in-memory copy (HRegConfigMgr).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "HString.h"

using HKEY = std::uintptr_t;
inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;
inline constexpr std::uint32_t KEY_ALL_ACCESS_RW = 0x2001F;

class HRegEdit {
 public:
  HRegEdit() = default;
  ~HRegEdit() = default;
  // Opens (or, with create true, creates) the key path under root. Returns true on success.
  // Only HKEY_LOCAL_MACHINE is kept by this store.
  bool OpenDir(const HString& key_path, bool create, HKEY root, std::uint32_t access);
  // Reads a string value; false when the key is not open, the value is absent, or the
  // store could not be read (StoreFailed tells the last apart).
  bool GetStr(const HString& name, HString& value);
  bool SetStr(const HString& name, const HString& value);
  bool DeleteValue(const HString& name);
  // The names of the key's values, in name order.
  bool ListValues(std::vector<HString>& names);
  void Close() { open_ = false; }
  // Whether the last call failed because the store could not be read or written.
  bool StoreFailed() const { return store_failed_; }

 private:
  bool open_ = false;
  bool store_failed_ = false;
  HString key_;
};

class HRegConfigMgr {
 public:
  HString mstr_key_path;
  // Values live under HKEY_LOCAL_MACHINE when true (the only root this store keeps).
  bool mb_local_machine = false;

  // get's answer when the store itself could not be read (the value may well be there).
  static constexpr int kStoreError = -3;
  // The value with the flag true is stored in the store's encoded form and decoded on
  // read; without it, as plain text. A missing value leaves value empty; returns 0 when
  // found, -1 when absent, -2 when damaged, kStoreError when the store failed.
  int get(const HString& name, HString& value, bool encoded);
  // Writes the value and keeps the in-memory copy; returns 0 on success.
  int set(const HString& name, const HString& value, bool encoded);
  // Drops the in-memory copy only, so that the next get reads the registry afresh.
  int del_mem(const HString& name);

  // The store's encoded form, exposed for its tests.
  static HString encode(const HString& plain);
  static bool decode(const HString& stored, HString& plain);

 private:
  std::mutex m_;
  std::map<HString, HString> cache_;
};
