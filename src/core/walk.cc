/*
 * Asks the current server, hands its reply to the walker, and lets the verdict choose between
 * another round and the end.
 */
#include "core/walk.h"

#include <utility>
#include <variant>

Step ChainWalk::after_reply(const Verdict& verdict, std::uint32_t address) {
    // Must precede next_step(), which expects this server among those queried: a server that names
    // itself then counts as a loop.
    queried_.insert(address);
    Step step = next_step(server_, verdict, queried_);
    // When A's reply names B, server_ becomes B and named_by_ becomes A.
    if (const auto* follow = std::get_if<Follow>(&step))
        named_by_ = std::exchange(server_, follow->server);
    return step;
}

std::optional<Stop> ChainWalk::unsent(Unsent why) const {
    return unsent_upstream(named_by_, server_, why);
}

void Walker::before_query(const ChainWalk&) {}

void walk_from(const std::string& host, std::uint16_t port, const Wait& wait,
               const Exchange& exchange, Walker& walker) {
    ChainWalk chain(host);
    for (;;) {
        Reply reply;
        try {
            walker.before_query(chain);
            reply = exchange(chain.server(), port, wait);
        } catch (const RequestUnsent& unsent) {
            // An upstream that cannot be queried ends the walk; the host's
            // own send is a failure.
            if (auto stop = chain.unsent(unsent.why)) {
                walker.end(chain, *stop);
                return;
            }
            walker.failed(chain);
            return;
        } catch (...) {
            walker.failed(chain);
            return;
        }
        if (!walker.reply(chain, reply))
            return;
        Step step = chain.after_reply(reply.verdict, reply.server.address);
        // Only a Follow moves the chain on, so at the end chain.server() is still the server that
        // replied last.
        if (!std::holds_alternative<Follow>(step)) {
            walker.end(chain, step);
            return;
        }
    }
}
