// One chat participant: the connection handler of one accepted client.
#ifndef VLT_EXAMPLES_CHAT_CLIENT_H
#define VLT_EXAMPLES_CHAT_CLIENT_H

#include <vlt/engine.h>
#include <vlt/framing.h>

#include <cstdint>
#include <string>

class ChatRoom;

// Owns the client's name, its unfinished input line and its echo flag; does not own the
// IConnection, which the engine keeps valid from OnConnected until OnDisconnected returns.
// Created on an I/O worker by the room's CreateConnectionHandler and deleted by the room's
// ReleaseConnectionHandler; every callback in between runs on the listener's ticking thread.
class ChatClient final : public vlt::IConnectionHandler {
  public:
    // Close reasons this application passes to the engine (outside the engine's own range).
    enum { kReasonQuit = 1, kReasonLineTooLong = 2 };

    ChatClient(ChatRoom& room, uint32_t id);

    // vlt::IConnectionHandler
    void OnConnectFailed(int32_t error) override;
    void OnConnected(vlt::IConnection* connection) override;
    void OnDisconnected(int32_t reason, int32_t error) override;
    void OnReceive(const char* data, uint32_t length) override;
    void OnUpdate() override;

    // Ticking thread only.
    const std::string& Name() const { return m_name; }
    bool WantsEcho() const { return m_bEcho; }
    bool IsLeaving() const { return m_bLeaving; }
    // Adds the pieces to this client's outbox; the room sends it with Flush, once per frame.
    void SendPieces(const vlt::SendItem* items, uint32_t count);
    void Flush();
    void SendNotice(const std::string& text);  // "* text\n"

  private:
    bool HandleLine(const char* text, size_t length);
    // Says why, then closes after a short delay, so that the message is on the wire first.
    void Leave(const std::string& notice, int32_t reason);

    ChatRoom& m_room;
    vlt::IConnection* m_pConnection;  // null until OnConnected
    std::string m_name;
    std::string m_peer;  // "a.b.c.d:port"
    vlt::LineReader m_lines;
    std::string m_outbox;  // what this frame has for the client so far
    bool m_bEcho;
    bool m_bLeaving;  // CloseAfter armed: further input is ignored
};

#endif  // VLT_EXAMPLES_CHAT_CLIENT_H
