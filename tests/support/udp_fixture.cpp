/*
 * Records what a UDP server or node reports to its listener, so a test can act on the network and
 * then wait for or inspect the events. Library callbacks turn their arguments into a TUdpEvent and
 * pass it to Add, which stores it and wakes waiting tests. The log's mutex is the one lock between
 * the callback threads and the test thread, and readers get copies. Optional hooks let a test
 * supply a callback's result; whether a hook runs before or after its event is logged decides what
 * a waiting test may rely on.
 */
#include "support/udp_fixture.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "frame/SocketAddress.h"
#include "frame/SocketOption.h"

namespace tw::test {

// --- the log -----------------------------------------------------------------------------------------

void CUdpEventLog::Add(TUdpEvent ev) {
  // The tag is taken on the calling thread, so it names the thread that ran the callback; a value
  // already in ev.thread is overwritten.
  ev.thread = CurrentThreadTag();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_events.push_back(std::move(ev));
  m_cv.notify_all();
}

bool CUdpEventLog::WaitUntil(const std::function<bool()>& pred, int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The predicate runs with m_mutex held. Count, Of, Last or Add inside it would lock the same
  // non-recursive mutex again, hence the CountLocked forms. On timeout the result is the
  // predicate's final value.
  return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
}

bool CUdpEventLog::WaitFor(const std::string& kind, size_t n, int timeoutMs) {
  return WaitUntil([&] { return CountLocked(kind) >= n; }, timeoutMs);
}

std::vector<TUdpEvent> CUdpEventLog::Events() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_events;
}

std::vector<TUdpEvent> CUdpEventLog::Of(const std::string& kind) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<TUdpEvent> out;
  for (const auto& ev : m_events)
    if (ev.kind == kind) out.push_back(ev);
  return out;
}

std::vector<std::string> CUdpEventLog::Kinds(CONNID id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> out;
  for (const auto& ev : m_events)
    if (ev.id == id) out.push_back(ev.kind);
  return out;
}

size_t CUdpEventLog::Count(const std::string& kind) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return CountLocked(kind);
}

// The caller must already hold m_mutex; nothing here checks that.
size_t CUdpEventLog::CountLocked(const std::string& kind) const {
  size_t n = 0;
  for (const auto& ev : m_events) n += (ev.kind == kind);
  return n;
}

// A null pData matches whatever bytes the event has, while a pointer to an empty string matches
// only events without data.
size_t CUdpEventLog::CountLocked(const std::string& kind, CONNID id, const std::string* pData) const {
  size_t n = 0;
  for (const auto& ev : m_events) n += (ev.kind == kind && ev.id == id && (pData == nullptr || ev.data == *pData));
  return n;
}

bool CUdpEventLog::WaitForConnection(const std::string& kind, CONNID id, int timeoutMs) {
  return WaitUntil([&] { return CountLocked(kind, id) > 0; }, timeoutMs);
}

TUdpEvent CUdpEventLog::Last(const std::string& kind) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto it = m_events.rbegin(); it != m_events.rend(); ++it)
    if (it->kind == kind) return *it;
  // With no match the result is a default event, whose empty kind tells it apart from a recorded
  // one.
  return {};
}

namespace {

std::string Bytes(const BYTE* pData, int iLength) {
  return pData != nullptr && iLength > 0 ? std::string(reinterpret_cast<const char*>(pData), iLength) : "";
}

}  // namespace

// --- server ----------------------------------------------------------------------------------------

EnHandleResult CUdpServerRecorder::OnPrepareListen(IUdpServer* pSender, SOCKET soListen) {
  Add({"prepare"});
  return onPrepareListen ? onPrepareListen(pSender, soListen) : HR_OK;
}

EnHandleResult CUdpServerRecorder::OnAccept(IUdpServer* pSender, CONNID dwConnID, UINT_PTR soClient) {
  // For this server soClient carries the address of a TSocketAddress, not a socket handle.
  const TSocketAddress* pAddr = reinterpret_cast<const TSocketAddress*>(soClient);
  TUdpEvent ev{"accept", dwConnID};
  ev.port = pAddr->GetPort();
  // Logged before the hook decides, so a connection the hook refuses still leaves an accept event.
  Add(ev);
  return onAccept ? onAccept(pSender, dwConnID, pAddr) : HR_OK;
}

EnHandleResult CUdpServerRecorder::OnHandshake(IUdpServer* pSender, CONNID dwConnID) {
  Add({"handshake", dwConnID});
  return onHandshake ? onHandshake(pSender, dwConnID) : HR_OK;
}

EnHandleResult CUdpServerRecorder::OnSend(IUdpServer* pSender, CONNID dwConnID, const BYTE* pData, int iLength) {
  // The event is recorded after the callback, so a test that waits for it sees what the callback wrote.
  if (onSend) onSend(pSender, dwConnID, pData, iLength);
  Add({"send", dwConnID, 0, 0, Bytes(pData, iLength)});
  return HR_OK;
}

EnHandleResult CUdpServerRecorder::OnReceive(IUdpServer*, CONNID dwConnID, int iLength) {
  Add({"receive-length", dwConnID, 0, iLength});
  return HR_OK;
}

EnHandleResult CUdpServerRecorder::OnReceive(IUdpServer* pSender, CONNID dwConnID, const BYTE* pData, int iLength) {
  // The hook runs before the count and the log entry, so a test that sees either also sees what
  // the hook did.
  EnHandleResult result = onReceive ? onReceive(pSender, dwConnID, pData, iLength) : HR_OK;
  ++receiveCount;
  // With logging off nothing notifies the log's waiters, so receiveCount has to be polled.
  if (logReceives) Add({"receive", dwConnID, 0, 0, Bytes(pData, iLength)});
  return result;
}

EnHandleResult CUdpServerRecorder::OnClose(IUdpServer* pSender, CONNID dwConnID, EnSocketOp enOperation,
                                           int iErrorCode) {
  // As in OnSend, the hook finishes before the event becomes visible to a waiting test.
  if (onClose) onClose(pSender, dwConnID, enOperation, iErrorCode);
  Add({"close", dwConnID, enOperation, iErrorCode});
  return HR_OK;
}

EnHandleResult CUdpServerRecorder::OnShutdown(IUdpServer*) {
  Add({"shutdown"});
  return HR_OK;
}

// --- node ------------------------------------------------------------------------------------------

EnHandleResult CUdpNodeRecorder::OnPrepareListen(IUdpNode* pSender, SOCKET soListen) {
  Add({"prepare"});
  return onPrepareListen ? onPrepareListen(pSender, soListen) : HR_OK;
}

EnHandleResult CUdpNodeRecorder::OnSend(IUdpNode*, LPCSTR lpszRemoteAddress, USHORT usRemotePort, const BYTE* pData,
                                        int iLength) {
  Add({"send", 0, 0, 0, Bytes(pData, iLength), lpszRemoteAddress, usRemotePort});
  return HR_OK;
}

EnHandleResult CUdpNodeRecorder::OnReceive(IUdpNode* pSender, LPCSTR lpszRemoteAddress, USHORT usRemotePort,
                                           const BYTE* pData, int iLength) {
  TUdpEvent ev{"receive", 0, 0, 0, Bytes(pData, iLength), lpszRemoteAddress, usRemotePort};
  // A receive event reuses error for the raw length, because data is empty for a null pointer as
  // well as for a zero length.
  ev.error = iLength;
  // The hook sees ev.thread as 0: Add sets the tag later, on its own copy.
  if (onReceive) onReceive(pSender, ev);
  Add(ev);
  return HR_OK;
}

EnHandleResult CUdpNodeRecorder::OnError(IUdpNode*, EnSocketOp enOperation, int iErrorCode, LPCSTR lpszRemoteAddress,
                                         USHORT usRemotePort, const BYTE* pData, int iLength) {
  TUdpEvent ev{"error", 0, enOperation, iErrorCode, Bytes(pData, iLength), lpszRemoteAddress, usRemotePort};
  Add(ev);
  return HR_OK;
}

EnHandleResult CUdpNodeRecorder::OnShutdown(IUdpNode*) {
  Add({"shutdown"});
  return HR_OK;
}

// --- peers and namespaces ------------------------------------------------------------------------------

std::string UdpCloseMarker() {
  // The explicit length keeps zero bytes inside the marker, which a plain C string conversion
  // would cut at.
  return std::string(reinterpret_cast<const char*>(g_szUdpCloseNotify), sizeof(g_szUdpCloseNotify));
}

// The 70000-byte read is larger than a UDP datagram can be, so none is truncated. recv_or_none
// puts the socket back into blocking mode on both paths, and out flushes so that a test reading a
// pipe gets each line at once.
const char* const kPyUdp = R"PY(
import socket, sys, time, select
MARKER = bytes.fromhex('beb61febda5246ba923359dbbfe6c8e4')
def udp4(port=0, addr='127.0.0.1'):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.bind((addr, port))
    return s
def recv_or_none(s, seconds):
    s.settimeout(seconds)
    try:
        return s.recvfrom(70000)
    except socket.timeout:
        return None
    finally:
        s.settimeout(None)
def out(*args):
    print(*args, flush=True)
)PY";

}  // namespace tw::test
