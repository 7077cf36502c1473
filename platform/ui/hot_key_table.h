// The bookkeeping both hot-key providers share: which owner holds which combination under which
// identifier, the end of an owner's hot keys when it is destroyed, and the delivery of a press to
// its owner's thread.
//
// A provider names each combination by a key of its own (`grab`: the X provider its key code and
// modifier state, the in-memory one the mask and virtual key); one grab is held at most once in
// the table, which is how a second registration in the process is found. When an entry leaves
// the table (unregistered, or its owner destroyed) the table calls `on_release` with its grab so
// the provider can let go of it.
#pragma once
#include <QObject>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/ui/hot_keys.h"

namespace ui {

class HotKeyTable {
 public:
  explicit HotKeyTable(std::function<void(uint64_t grab)> on_release);
  ~HotKeyTable();
  HotKeyTable(const HotKeyTable&) = delete;
  HotKeyTable& operator=(const HotKeyTable&) = delete;

  bool Holds(uint64_t grab) const;
  void Add(QObject* owner, HotKeyPress press, uint64_t grab, HotKeyHandler on_press);
  // Removes the owner's entries under `id`; false when it had none.
  bool Remove(QObject* owner, int id);
  // Queues the press of `grab` to its owner's thread; false when nothing holds it or it has no
  // owner.
  bool Deliver(uint64_t grab);
  // Every grab held, in registration order.
  std::vector<uint64_t> Grabs() const;

 private:
  struct Entry {
    QObject* owner_key;  // compared only; null for "no owner"
    QPointer<QObject> owner;
    HotKeyPress press;
    uint64_t grab;
    HotKeyHandler on_press;
  };
  void RemoveWhere(const std::function<bool(const Entry&)>& matches);

  std::function<void(uint64_t)> on_release_;
  std::vector<Entry> entries_;
  QObject watcher_;  // context of the owners' destroyed() connections
};

}  // namespace ui
