// Background upkeep started by ordinary answers: the signed host list, the
// direct routes and the connection reports.
#include <algorithm>

#include "base/file.hpp"
#include "base/json.hpp"
#include "desktop/engine.hpp"
#include "net/header.hpp"

namespace ovrin::desktop {

namespace json = base::json;

void Engine::fetchHosts() {
    base::Context bg;
    auto resp = request(bg, "GET", "/v1/api-hosts", false, {}, "");
    if (!resp || resp->Status != 200) return;
    auto v = json::parse(resp->Body);
    if (!v) return;
    auto env = hosts::decodeEnvelope(*v);
    if (!env) return;
    // The list from Verify only replaces the stored one if Accept, given that stored list and the
    // current time, agrees.
    auto list = hosts::Verify(env->Payload, env->Signature, env->KeyID, hosts::deployment()->Keys);
    {
        base::Lock l(mu);
        if (hosts::Accept(list, store.p.Hosts.List, Now())) store.p.Hosts.List = list;
    }
    persist();
}

void Engine::fetchRoutes() {
    std::map<std::string, std::string> extra;
    {
        base::Lock l(mu);
        // The tag goes out only while routes are held, because a 304 carries no body to fill in
        // missing ones.
        if (store.p.Routes && !store.p.RoutesETag.empty())
            extra["If-None-Match"] = store.p.RoutesETag;
    }
    base::Context bg;
    auto resp = request(bg, "GET", "/v1/direct-routes", false, extra, "");
    // A 304 ends here too, leaving the held routes and their tag as they are.
    if (!resp || resp->Status != 200) return;
    auto v = json::parse(resp->Body);
    if (!v) return;
    auto r = connect::decodeDirectRoutes(*v);
    if (!r || !r->Valid()) return;
    bool replaced = false;
    {
        base::Lock l(mu);
        // Only a higher version replaces: with 7 held, an answer of 7 or 6 changes neither routes
        // nor tag.
        if (!store.p.Routes || r->Version > store.p.Routes->Version) {
            store.p.Routes = *r;
            store.p.RoutesETag = net::headerValue(resp->Header, "ETag");
            replaced = true;
        }
    }
    if (!replaced) return;
    if (auto st = base::writeFile(Dir / "direct-routes.json", resp->Body); !st) {
        report("direct routes", st.error());
        // Without its file the kept tag would keep the next start on the old routes.
        base::Lock l(mu);
        // With the tag empty, the next fetch sends no If-None-Match and so asks for the full body.
        store.p.RoutesETag.clear();
    }
    persist();
}

void Engine::sendReports(std::vector<connect::Report> pending) {
    // Of 70 reports the first 50 are sent, and the erasure below matches only those.
    if (pending.size() > 50) pending.resize(50);
    json::Writer w;
    w.beginObject().key("reports");
    connect::encode(w, pending);
    w.endObject();
    base::Context bg;
    auto resp = request(bg, "POST", "/v1/me/connection-reports", true, {}, w.str());
    // A validation refusal counts as taken, so refused reports are dropped instead of being sent
    // again; after other failures they stay stored.
    bool taken = resp && ((resp->Status >= 200 && resp->Status <= 299) ||
                          errorCode(resp->Body) == "VALIDATION_ERROR");
    {
        base::Lock l(mu);
        backend.sending = false;
        if (taken)
            std::erase_if(store.p.Reports, [&](const connect::Report& r) {
                // Matched by value, not position, since the store may change while the request
                // runs without the lock.
                return std::find(pending.begin(), pending.end(), r) != pending.end();
            });
    }
    if (taken) persist();
}

}  // namespace ovrin::desktop
