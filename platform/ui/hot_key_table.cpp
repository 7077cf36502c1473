#include "platform/ui/hot_key_table.h"

#include <QMetaObject>
#include <algorithm>

namespace ui {

HotKeyTable::HotKeyTable(std::function<void(uint64_t grab)> on_release)
    : on_release_(std::move(on_release)) {}

// The watcher, the last member, is destroyed first and takes the owners' connections with it, so
// no destroyed() signal reaches a half-destroyed table.
HotKeyTable::~HotKeyTable() = default;

bool HotKeyTable::Holds(uint64_t grab) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.grab == grab; });
}

void HotKeyTable::Add(QObject* owner, HotKeyPress press, uint64_t grab, HotKeyHandler on_press) {
  if (owner != nullptr) {
    const bool first = std::none_of(entries_.begin(), entries_.end(),
                                    [&](const Entry& e) { return e.owner_key == owner; });
    if (first) {
      QObject::connect(owner, &QObject::destroyed, &watcher_, [this, owner] {
        RemoveWhere([owner](const Entry& e) { return e.owner_key == owner; });
      });
    }
  }
  entries_.push_back(Entry{owner, owner, press, grab, std::move(on_press)});
}

bool HotKeyTable::Remove(QObject* owner, int id) {
  const size_t before = entries_.size();
  RemoveWhere([&](const Entry& e) { return e.owner_key == owner && e.press.id == id; });
  const bool removed = entries_.size() != before;
  if (removed && owner != nullptr &&
      std::none_of(entries_.begin(), entries_.end(),
                   [&](const Entry& e) { return e.owner_key == owner; })) {
    QObject::disconnect(owner, &QObject::destroyed, &watcher_, nullptr);
  }
  return removed;
}

void HotKeyTable::RemoveWhere(const std::function<bool(const Entry&)>& matches) {
  std::vector<uint64_t> released;
  auto end = std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    if (!matches(e)) return false;
    released.push_back(e.grab);
    return true;
  });
  entries_.erase(end, entries_.end());
  for (uint64_t grab : released) on_release_(grab);
}

bool HotKeyTable::Deliver(uint64_t grab) {
  for (const Entry& e : entries_) {
    if (e.grab != grab) continue;
    if (e.owner.isNull() || !e.on_press) return false;
    // Queued on the owner: it runs in the owner's thread's event loop (nested ones too), and is
    // dropped by Qt if the owner is destroyed first.
    QMetaObject::invokeMethod(
        e.owner.data(), [handler = e.on_press, press = e.press] { handler(press); },
        Qt::QueuedConnection);
    return true;
  }
  return false;
}

std::vector<uint64_t> HotKeyTable::Grabs() const {
  std::vector<uint64_t> grabs;
  for (const Entry& e : entries_) grabs.push_back(e.grab);
  return grabs;
}

}  // namespace ui
