#pragma once

// The few places of a loopback server that any local program can reach.
// Holding a connection open costs nothing, so a program that opens many and
// sends nothing must not shut the real caller out: a newcomer takes the
// place of the oldest connection that has not yet shown a whole request.
// A connection that has shown one keeps its place until it is released;
// only when every place is kept so is the newcomer refused.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace quillon {

template <typename Connection>
class ConnectionPlaces {
public:
    explicit ConnectionPlaces(int places) : _places(std::size_t(std::max(places, 1))) {}

    struct Admission {
        bool admitted = false;
        // Gave its place to the newcomer; the caller drops it. Already released.
        Connection *dropped = nullptr;
    };

    Admission admit(Connection *connection)
    {
        Admission admission;
        if (_open.size() >= _places) {
            const auto oldest = std::find_if(_open.begin(), _open.end(), [](const Place &place) { return !place.kept; });
            if (oldest == _open.end())
                return admission;
            admission.dropped = oldest->connection;
            _open.erase(oldest);
        }
        _open.push_back(Place{connection, false});
        admission.admitted = true;
        return admission;
    }

    // The connection has shown a whole request: a newcomer no longer takes its place.
    void keep(Connection *connection)
    {
        for (Place &place : _open) {
            if (place.connection == connection)
                place.kept = true;
        }
    }

    void release(Connection *connection)
    {
        _open.erase(std::remove_if(_open.begin(), _open.end(),
                                   [connection](const Place &place) { return place.connection == connection; }),
                    _open.end());
    }

    bool holds(const Connection *connection) const
    {
        return std::any_of(_open.begin(), _open.end(),
                           [connection](const Place &place) { return place.connection == connection; });
    }
    bool kept(const Connection *connection) const
    {
        return std::any_of(_open.begin(), _open.end(), [connection](const Place &place) {
            return place.connection == connection && place.kept;
        });
    }
    int size() const { return int(_open.size()); }
    bool empty() const { return _open.empty(); }

    // Every open connection, oldest first; the places are empty afterwards.
    std::vector<Connection *> takeAll()
    {
        std::vector<Connection *> all;
        all.reserve(_open.size());
        for (const Place &place : _open)
            all.push_back(place.connection);
        _open.clear();
        return all;
    }

private:
    struct Place {
        Connection *connection;
        bool kept;
    };
    std::size_t _places;
    std::vector<Place> _open; // oldest first
};

} // namespace quillon
