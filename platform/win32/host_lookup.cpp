/*
 * Resolves host names with Qt's resolver and posts each outcome to a window as a message.
 * StartHostLookup records each task in a map under a lock. It then starts the lookup with a
 * QObject moved to the window's thread, so the answer callback runs on that thread.
 * CancelHostLookup and the callback race to remove the task's entry, and only the one that removes
 * it acts, so a cancelled task posts no message.
 */
#include "platform/win32/host_lookup.h"

#include <arpa/inet.h>

#include <QHostAddress>
#include <QHostInfo>
#include <QObject>
#include <map>
#include <mutex>

#include "platform/win32/bus_endpoint.h"
#include "platform/win32/sockets.h"
#include "platform/win32/window.h"

namespace win32 {
namespace {

// Qt's lookup id; -1 until lookupHost has returned and its id has been recorded.
struct Lookup {
  int qt_id = -1;
  QObject* context = nullptr;  // on the window's thread; the answer arrives there
};

std::mutex lookups_lock;
std::map<LookupTask, Lookup> lookups;  // guarded by lookups_lock
LookupTask next_task = 1;              // guarded by lookups_lock

// A success with no IPv4 address among the answers becomes kHostNoAddress; every error other than
// HostNotFound becomes kHostNoRecovery.
SocketError ErrorOf(const QHostInfo& info, const HostEntry& entry) {
  switch (info.error()) {
    case QHostInfo::NoError: return entry.addresses_be.empty() ? kHostNoAddress : kSocketOk;
    case QHostInfo::HostNotFound: return kHostNotFound;
    default: return kHostNoRecovery;
  }
}

}  // namespace

SocketError StartHostLookup(WindowHandle window, uint32_t message, std::string_view name,
                            std::shared_ptr<HostEntry> entry, LookupTask* task) {
  *task = 0;
  if (!SocketLayerStarted()) return kSocketNotStarted;
  if (name.empty() || name.size() > kMaxHostName || !entry) return kSocketInvalidArgument;
  QThread* thread = bus::ThreadOfWindow(window);
  if (thread == nullptr) return kSocketInvalidArgument;

  // Belongs to the task: the callback or CancelHostLookup, whichever removes the map entry,
  // deletes it later.
  auto* context = new QObject;
  context->moveToThread(thread);
  LookupTask id;
  {
    std::lock_guard<std::mutex> hold(lookups_lock);
    id = next_task++;
    // Recorded before the lookup starts, so a callback that runs at once still finds its entry.
    lookups[id] = Lookup{-1, context};
  }
  const QString qname = QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
  const int qt_id = QHostInfo::lookupHost(
      qname, context, [id, window, message, entry, context](const QHostInfo& info) {
        {
          std::lock_guard<std::mutex> hold(lookups_lock);
          // Erasing under the lock settles the race with CancelHostLookup: whichever erases first
          // acts, and the other does nothing.
          if (lookups.erase(id) == 0) return;  // cancelled
        }
        entry->name = info.hostName().toStdString();
        entry->addresses_be.clear();
        for (const QHostAddress& a : info.addresses()) {
          if (a.protocol() == QAbstractSocket::IPv4Protocol) {
            entry->addresses_be.push_back(htonl(a.toIPv4Address()));
          }
        }
        PostWindowMessage(window, message, id, SocketEventParameter(0, ErrorOf(info, *entry)));
        context->deleteLater();
      });
  {
    // The callback may already have removed the task, in which case no id is recorded.
    std::lock_guard<std::mutex> hold(lookups_lock);
    auto it = lookups.find(id);
    if (it != lookups.end()) it->second.qt_id = qt_id;
  }
  *task = id;
  return kSocketOk;
}

SocketError CancelHostLookup(LookupTask task) {
  Lookup lookup;
  {
    std::lock_guard<std::mutex> hold(lookups_lock);
    auto it = lookups.find(task);
    if (it == lookups.end()) return kSocketInvalidArgument;
    lookup = it->second;
    lookups.erase(it);
  }
  // -1 means Qt's id was not recorded yet; the removed map entry alone then stops the message.
  if (lookup.qt_id >= 0) QHostInfo::abortHostLookup(lookup.qt_id);
  lookup.context->deleteLater();
  return kSocketOk;
}

}  // namespace win32
