#pragma once
// One feed's TCP listener: all IPv4 interfaces, the port from its edit, any number of
// one-way clients. Each writer encodes a broadcast record once (Windows-1252, CR LF) into a
// shared, immutable buffer and queues a reference to it for every client it owns, so a line
// costs a copy a writer whether ten clients or a thousand receive it. (One copy shared by
// the writers made them wait for the one that encoded it, and bounce its count of owners
// between their cores.)
//
// Threads and ownership:
// - listen, close, shutdown and the connect handler run on the engine's loop (the
//   io_context given to the constructor). The sockets, the listening one included, live
//   on the WriterPool's threads: the listening socket on the pool's accept thread (the
//   loop hands it commands there and waits for them), each client's socket on its own
//   writer's thread, which reads (and discards) what the client sends and writes the
//   queue.
// - Each writer owns its clients: their queues, forms and state are its thread's alone. What
//   the other threads have for them goes through the writer's inbox (one per writer): a
//   broadcast appends one entry to the inbox of each writer that has clients, whatever their
//   number, and the writer appends the line to each of its clients' queues itself. So a
//   broadcast under the model lock costs a few appends, and no writer's sends ever hold up
//   the thread that broadcast.
// - m_broadcastMutex orders the inbox entries: every client receives the lines in the order
//   the calls took it, from any thread (the input thread, the loop). It guards the forms new
//   clients take too. Nobody waits while holding it, nor while holding an inbox's mutex: a
//   broadcast from the input thread wakes the writers at once, one from the loop (a refresh
//   step sends dozens of records) once per pass, after the handler that broadcast.
// - A writer sends to its clients in passes, each client's queued lines in one send; lines
//   handed to it during a pass join that pass (the clients not yet sent to take them with
//   what they have, the others get them at its end), so a line never waits a whole pass.
//   Each client has two queues: live lines, and the bulk lines of a refresh (BulkScope),
//   which it gets in turns of their own after its live ones.
// - A client that stops reading is closed on its writer with one debug line, the others go
//   on: when its unsent bytes (queued, in flight, and in the system's send buffer, which is
//   kSendBuffer) pass kMaxUnsent, or when the system has taken none of its bytes for
//   kStallTime. A client that half-closes (shuts down its sending side) keeps receiving; a
//   reset or a failed send closes it quietly.
#include "feeds/line_sink.h"
#include "feeds/writer_pool.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "util/asio.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pitwire::feeds {

// An encoded record line with its CR LF, shared by every client queue that holds it.
using SharedLine = std::shared_ptr<const std::string>;

class FeedListener final : public LineSink {
    struct Client;

public:
    FeedListener(asio::io_context& loop, WriterPool& writers, std::string feedName, std::string banner);
    ~FeedListener() override;
    FeedListener(const FeedListener&) = delete;
    FeedListener& operator=(const FeedListener&) = delete;

    // Starts listening on every IPv4 interface; portText must be a number 0..65535 (0: a
    // free port, see port()). On failure returns false with the reason in *error.
    bool listen(std::string_view portText, std::string* error);
    // The port a text names (blanks round it allowed); none when it is not 0..65535.
    static std::optional<uint16_t> portNumber(std::string_view portText);
    // Stops accepting new clients; clients already accepted stay connected.
    void close();
    // Stops accepting and closes every client; returns once no writer refers to them.
    // Not from a writer thread. The listener may listen again afterwards.
    void shutdown();
    bool isListening() const { return m_listening; }
    uint16_t port() const { return m_port; }
    const std::string& feedName() const { return m_name; }
    const std::string& banner() const { return m_banner; }

    // Connected clients; any thread.
    int clientCount() const { return m_open.load(); }
    // Clients closed since the listener was made for their unsent bytes (they stopped
    // reading); any thread.
    int closedForNotReading() const { return m_closedBehind.load(); }
    bool hasClients() const override { return m_open.load() > 0; }

    // One record line to every connected client: UTF-8 text in, CR LF and the client's
    // encoding (Windows-1252, or UTF-8) out; an empty text sends nothing. Never blocks; any
    // thread.
    void BroadcastLine(std::string_view text) override;
    void BroadcastForms(std::string_view dflt, std::string_view standard) override;
    void endBulk() override;
    static SharedLine encode(std::string_view text, bool utf8);

    // The form new clients take: the standard RMonitor forms (no banner, the records
    // their protocol defines) or the default ones, and UTF-8 or Windows-1252 text. Clients already
    // connected keep theirs until adoptForm() (at the start of the next refresh, so a
    // client changes form only where it gets the whole picture again). Any thread.
    void setForm(bool standard, bool utf8);
    void adoptForm();

    // A client that has just connected, as the connect handler sees it. Copies refer to
    // the same client; it may have gone by the time they are used.
    class Arrival {
    public:
        bool connected() const;
        // Queues the listener's banner to this client alone (after the bulk lines queued for
        // it, when sent in a BulkScope).
        void sendBanner() const;

    private:
        friend class FeedListener;
        Arrival(FeedListener* l, std::weak_ptr<Client> c) : m_listener(l), m_client(std::move(c)) {}
        FeedListener* m_listener;
        std::weak_ptr<Client> m_client;
    };
    // Runs on the loop when a client has connected. It owns sending the banner (after the
    // refresh the connection asks for); without a handler the banner goes at once. Loop
    // only, set before listen().
    std::function<void(const Arrival&)> onClientConnect;
    // How long the system may take none of a client's bytes before it is closed (kStallTime;
    // tests shorten it). Set before listen().
    std::chrono::milliseconds stallTime = kStallTime;
    // A line for the debug memo (a slow client closed). Set before listen() (loop); called
    // from the writers' and the accept thread, so it must be callable from any thread.
    std::function<void(const std::string&)> debug;

    // Unsent bytes (queued, in flight and in the system's buffer) a client may have before
    // it is closed.
    static constexpr size_t kMaxUnsent = 4u << 20;
    // The system's send buffer of a client: room for a refresh, and little held for a client
    // that stopped reading (the system's own would grow to megabytes).
    static constexpr int kSendBuffer = 256 * 1024;
    // How long the system may take none of a client's bytes while some wait for it.
    static constexpr std::chrono::seconds kStallTime{30};
    // How long a refresh's lines are gathered before the writers are woken for them.
    static constexpr std::chrono::milliseconds kBulkGather{100};
    // Lines a client's send list keeps room for between sends.
    static constexpr size_t kKeptLines = 64;
    // What one client is handed at most in one send (at least one line): a client with a
    // long backlog takes its turn with the others rather than one giant send before them.
    static constexpr size_t kFlushBytes = 64 * 1024;
    static constexpr size_t kFlushLines = 1024; // within every system's limit of a gathered send
    // Lines a writer takes together are joined into blocks of about this much at most.
    static constexpr size_t kBlockBytes = 16 * 1024;
    // Connections the system queues until the listener takes them.
    static constexpr int kListenBacklog = 128;
    // What a client sends is read into this much memory and dropped.
    static constexpr size_t kReadBuffer = 4096;
    // The pauses between accepts while the process has no descriptor free, ms.
    static constexpr int kAcceptBackoffFirstMs = 100;
    static constexpr int kAcceptBackoffMostMs = 3200;

private:
    // What the tests look into (tests/feed_listener_probe.h).
    friend struct FeedListenerProbe;
    // The bytes handed to the system for the client whose port is peerPort, once nothing
    // more is queued or in flight for it; nothing while something is (or for no such
    // client). Any thread but a writer's: it asks the writers and waits for them.
    std::optional<uint64_t> deliveredTo(uint16_t peerPort) const;

    struct Client : std::enable_shared_from_this<Client> {
        Client(FeedListener& owner, asio::ip::tcp::socket s, int writer);
        ~Client();
        FeedListener& owner;
        asio::ip::tcp::socket socket; // on the writer's thread only
        const int writer;             // index in the pool
        std::string peer;
        uint16_t peerPort = 0;
        std::atomic<bool> open{true}; // false once it is closing; read by Arrival from the loop
        // The rest on its writer's thread only.
        bool toSend = false;  // in its writer's list of clients with lines to hand over
        bool writing = false; // a send in progress
        bool closed = false;
        bool standard = false; // the standard RMonitor forms
        bool utf8 = false;     // UTF-8 text
        // Lines not yet handed to the socket: live ones, and a refresh's after them.
        struct Queue {
            std::vector<SharedLine> lines; // from head on
            size_t head = 0, bytes = 0;
            bool empty() const { return head == lines.size(); }
            void clear() {
                lines.clear();
                head = bytes = 0;
            }
        } live, bulk;
        size_t inflightBytes = 0;
        size_t queuedBytes() const { return live.bytes + bulk.bytes; }
        bool hasQueued() const { return !live.empty() || !bulk.empty(); }
        std::vector<SharedLine> inflight; // in the send now in progress
        // What the system has not yet taken of that send, while it is asynchronous.
        std::vector<asio::const_buffer> rest;
        size_t restAt = 0, inflightSent = 0;
        uint64_t written = 0;             // bytes handed to the system
        std::chrono::steady_clock::time_point lastTaken; // when the system last took bytes
        bool overflowed = false;          // closed for not reading
        bool stalled = false;             // ... for the time the system took none of its bytes
        char readBuf[kReadBuffer];
    };
    // One broadcast's text, in both forms (the same text when the forms do not differ).
    struct Broadcast {
        std::string dflt, standard;
        bool same = false;
    };
    // What the other threads hand a writer, in the order they mean it to happen.
    struct Entry {
        enum class Kind : uint8_t { Line, Join, Banner, AdoptForm, EndBulk };
        explicit Entry(Kind k) : kind(k) {}
        Kind kind;
        bool standard = false, utf8 = false; // Join, AdoptForm: the form
        bool banner = false;                 // Join: the banner goes first
        bool bulk = false;                   // Line, Banner: to the clients' bulk queues
        std::shared_ptr<const Broadcast> line; // Line
        std::shared_ptr<Client> client;        // Join, Banner
    };
    struct alignas(64) WriterSlot {
        // Guarded by mutex, which is held only to append or to take the whole inbox.
        std::mutex mutex;
        std::vector<Entry> inbox;
        bool posted = false; // a flush is posted to the writer
        // The inbox holds entries: a pass in progress takes them in (set under the mutex).
        std::atomic<bool> waiting{false};
        // This feed's clients on this writer, joined or about to (WriterPool::Writer::owned
        // counts every feed's): a broadcast skips a writer with none.
        std::atomic<int> clients{0};
        // The writer's thread only: its clients, those with lines to hand over, and the
        // inbox taken and a send's buffers, reused from flush to flush.
        std::vector<std::shared_ptr<Client>> joined;
        std::vector<Client*> toSend;
        std::vector<std::shared_ptr<Client>> toClose;
        std::vector<Entry> taken;
        std::vector<asio::const_buffer> buffers;
    };

    void accept();                                                          // accept thread
    void endAccepting();                                                    // accept thread
    void onAccepted(asio::ip::tcp::socket socket, int writer);             // loop
    // Runs f on the pool's accept thread and waits for it (loop).
    template <class F>
    void onAcceptThread(F f);
    // Runs f(slot) on every writer's thread, and waits for them all (not from a writer).
    template <class F>
    void onEveryWriter(F f) const;
    // Appends an entry to writer w's inbox (m_broadcastMutex held), then wakes the writers
    // when it is not from the loop; from the loop, once after the handler, and for bulk
    // lines once kBulkGather has gathered them.
    void handLocked(int w, Entry e);
    // The same to every writer with clients (m_broadcastMutex held).
    void handEveryWriterLocked(const Entry& e);
    void wakeLocked(bool bulk = false);
    void post(int w);
    void flushWriter(int w);                                                // writer thread
    // Takes the inbox whole and does what it asks (writer thread).
    void applyInbox(WriterSlot& s);
    // What an inbox entry does (writer thread).
    void apply(WriterSlot& s, Entry& e);
    // Lines in a row, to each client that takes them as one block of its form (writer thread).
    void applyLines(WriterSlot& s, const Entry* lines, size_t count);
    void enqueue(WriterSlot& s, Client& c, const SharedLine& line, bool bulk); // writer thread
    // Closes a client that stopped reading, with its debug line once the flush is over.
    void dropBehind(WriterSlot& s, Client& c, bool stalled);
    // The bytes of a client's that the system holds unsent.
    static size_t unsentInSystem(Client& c);
    // Hands every client with lines waiting its lines, a turn of at most kFlushBytes a
    // send, round the clients until each has had all (writer thread).
    void sendReady(WriterSlot& s);
    // The lines of a client's next send, from its live queue, else its bulk one, into its
    // send list (writer thread).
    void takeTurn(Client& c);
    // The end of a send that took n bytes (writer thread).
    void endSend(Client& c, size_t n);
    // What a send that did not wait left of buffers, sent asynchronously (writer thread).
    void sendRest(const std::shared_ptr<Client>& c, const asio::const_buffer* buffers, size_t count, size_t sent);
    void writeRest(const std::shared_ptr<Client>& c);
    void startRead(const std::shared_ptr<Client>& c);                       // writer thread
    // Closes the socket and drops the client; one closed for its unsent bytes says so.
    // Writer thread.
    void closeClient(const std::shared_ptr<Client>& c);
    WriterSlot& slot(int w) const { return m_slots[static_cast<size_t>(w)]; }

    asio::io_context& m_loop;
    WriterPool& m_pool;
    std::string m_name;
    std::string m_banner;
    asio::io_context& m_acceptIo;       // the pool's accept thread's
    asio::ip::tcp::acceptor m_acceptor; // on m_acceptIo's thread once it listens
    asio::steady_timer m_acceptRetry;   // on m_acceptIo's thread: the pause after accept ran short
    int m_acceptBackoffMs = 0;          // on m_acceptIo's thread: the pause now, 0 while accepts work
    // Counted for the tests (any thread): accepts tried again after a pause, clients whose
    // sending side was seen to end, sends that left a rest for the system to take later.
    std::atomic<int> m_acceptRetries{0};
    std::atomic<int> m_endsOfStream{0};
    std::atomic<int> m_sendsLeftARest{0};
    std::atomic<size_t> m_largestTurn{0}; // the most bytes one send handed a client
    bool m_listening = false;           // loop
    uint16_t m_port = 0;                // loop
    std::shared_ptr<int> m_alive = std::make_shared<int>(0); // what the loop runs late checks it
    // The accept in progress; close waits until its handler has run.
    std::mutex m_acceptMutex;
    std::condition_variable m_acceptDone;
    bool m_accepting = false;

    std::mutex m_broadcastMutex;
    bool m_wakeDeferred = false;                     // guarded by m_broadcastMutex
    bool m_bulkWakeArmed = false;                    // guarded by m_broadcastMutex
    asio::steady_timer m_bulkTimer;                  // on the loop: the gathered bulk lines' wake
    bool m_formStandard = false, m_formUtf8 = false; // guarded by m_broadcastMutex
    std::unique_ptr<WriterSlot[]> m_slots;           // one per writer
    std::atomic<int> m_open{0};
    std::atomic<int> m_closedBehind{0};

    // Client objects alive; shutdown waits for none.
    std::mutex m_liveMutex;
    std::condition_variable m_liveGone;
    int m_live = 0;
};

} // namespace pitwire::feeds
