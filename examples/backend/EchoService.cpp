/*
 * Echoes each session's bytes back and counts them on the way. Session callbacks report into the
 * service's plain counters, which OnUpdate prints and resets, so both must stay on the ticking
 * thread; the id counter is atomic because I/O workers advance it.
 */
#include "EchoService.h"

#include <cstdio>
#include <new>

#include "HostSupport.h"

EchoService::EchoService()
    : m_uNextId(1), m_iSessions(0), m_uBytes(0), m_iWindowStart(hostsupport::NowUs()) {}

vlt::IConnectionHandler* EchoService::CreateConnectionHandler() {
    // Accepts can overlap on several I/O workers, so the atomic increment gives each session its
    // own id. The nothrow form turns a failed allocation into a null return instead of an
    // exception.
    return new (std::nothrow) EchoSession(*this, m_uNextId.fetch_add(1));
}

void EchoService::ReleaseConnectionHandler(vlt::IConnectionHandler* handler) {
    delete static_cast<EchoSession*>(handler);
}

bool EchoService::OnAccept(vlt::SocketHandle socket) {
    // I/O worker thread. Small answers go out at once instead of waiting for the peer's
    // acknowledgement of the previous one.
    hostsupport::SetNoDelay(socket);
    return true;
}

void EchoService::OnStart() {
    std::printf("backend service open\n");
}

void EchoService::OnStop() {
    std::printf("backend service closed\n");
}

void EchoService::OnUpdate() {
    int64_t now = hostsupport::NowUs();
    // The rate divides by the time really elapsed, since an update can come late: 614400 bytes
    // over 6 s print as 100.0 KB/s, not the 120.0 that a fixed 5 s would give.
    if (now - m_iWindowStart >= 5 * 1000 * 1000) {
        double seconds = (now - m_iWindowStart) / 1e6;
        std::printf("stats: %d sessions, echoed %.1f KB/s\n", m_iSessions,
                    m_uBytes / seconds / 1024.0);
        m_iWindowStart = now;
        m_uBytes = 0;
    }
}

void EchoSession::OnConnected(vlt::IConnection* connection) {
    m_pConnection = connection;
    m_service.CountSession(1);
    std::printf("connect    session %u from %s (%d sessions)\n", m_uId,
                hostsupport::PeerText(static_cast<vlt::IConnection2*>(connection)).c_str(),
                m_service.Sessions());
}

void EchoSession::OnDisconnected(int32_t reason, int32_t error) {
    m_service.CountSession(-1);
    const char* why = hostsupport::CloseReasonText(reason);
    std::printf("disconnect session %u: reason %d (%s), error %d (%d sessions)\n", m_uId,
                static_cast<int>(reason), why ? why : "application", static_cast<int>(error),
                m_service.Sessions());
    m_pConnection = nullptr;
}

void EchoSession::OnReceive(const char* data, uint32_t length) {
    m_service.CountBytes(length);
    m_pConnection->Send(data, static_cast<int32_t>(length));
}
