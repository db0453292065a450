// The movie-database lookup: a title search, then the details of the first hit with
// its credits, in the interface language.
//
// Both requests are the shared bounded request (host/http.hpp), with one deadline for the
// lookup as a whole, so that a lookup ends within the time-out whatever the network does
// (the name server, the connection, a server that drips its answer). A redirection is
// followed only while it stays with the host asked: the API key travels in the query, and a
// Location elsewhere that keeps the query would hand it to whoever is there.
//
// The answers are read with Python's own rules throughout ("in" tests, indexing,
// iteration, slicing), so an answer of an unexpected shape fails the way it would in
// Python code instead of being second-guessed here.
#include "talvo_descr.hpp"

#include <chrono>

namespace talvo_descr {
namespace {

// GET `url` and decode its JSON answer (UTF-8, as the movie database sends it).
Ref fetch_json(PyObject* module, PyObject* url, const host::http::Options& options) {
    Ref ca_file = host::global(module, "ca_file");
    host::http::Sent sent;
    if (ca_file.get() != Py_None) sent.verify = ca_file.get();
    host::http::Reply reply = host::http::get(module, url, sent, options);
    if (long status = reply.status(); status != 200) {
        // A server error is its trouble of the moment; any other status is its answer.
        host::raise(status >= 500 ? PyExc_ConnectionError : PyExc_LookupError, "HTTP %ld", status);
    }
    Ref body = reply.body(answer_limit);
    Ref utf8 = host::str("utf-8");
    Ref text = host::call_method(body.get(), "decode", {utf8.get()});
    Ref json = host::global(module, "json");
    return host::call_method(json.get(), "loads", {text.get()});
}

// The bounds of one lookup: the module's `timeout` for each wait, and for the whole of it. The
// time-out is the network's: the first lookup makes the client (and imports `requests`) first.
host::http::Options lookup_options(PyObject* module) {
    host::http::prepare(module);
    Ref timeout = host::global(module, "timeout");
    double seconds = PyFloat_AsDouble(timeout.get());
    if (seconds == -1.0 && PyErr_Occurred()) throw host::PyErrorSet{};
    host::http::Options options;
    options.timeout = seconds;
    options.deadline = host::http::Clock::now() +
                       std::chrono::duration_cast<host::http::Clock::duration>(std::chrono::duration<double>(seconds));
    options.failed = PyExc_ValueError;
    options.unreachable = PyExc_ConnectionError;
    options.redirect_elsewhere = false;
    return options;
}

// The text of a decoded JSON value: a string as it is, anything else as str() shows it.
Ref text_of_value(PyObject* value) {
    if (PyUnicode_Check(value)) return Ref::borrow(value);
    return host::check(PyObject_Str(value));
}

// The settings a lookup is asked with, as its key holds them.
struct Query {
    PyObject *title, *leng, *base_url, *api_key;  // borrowed from the key
};

Query query_of(PyObject* key) {
    PyObject* items[4];
    for (Py_ssize_t i = 0; i < 4; ++i) {
        items[i] = PyTuple_GetItem(key, i);
        if (items[i] == nullptr) throw host::PyErrorSet{};
    }
    return {items[0], items[1], items[2], items[3]};
}

Ref search_url(PyObject* module, const Query& q) {
    Ref base = host::text_of(q.base_url);
    Ref key = host::text_of(q.api_key);
    PyObject* title = q.title;
    Ref quote = host::global(module, "quote");
    Ref quoted = host::call(quote.get(), {title});
    Ref path = host::str("/3/search/movie?api_key=");
    Ref query = host::str("&query=");
    return host::concat({base.get(), path.get(), key.get(), query.get(), quoted.get()});
}

Ref details_url(const Query& q, PyObject* movie_id) {
    Ref base = host::text_of(q.base_url);
    Ref id = text_of_value(movie_id);
    Ref key = host::text_of(q.api_key);
    Ref leng = host::text_of(q.leng);
    Ref path = host::str("/3/movie/");
    Ref query = host::str("?api_key=");
    Ref rest = host::str("&append_to_response=credits&language=");
    return host::concat({base.get(), path.get(), id.get(), query.get(), key.get(), rest.get(), leng.get()});
}

// The text of the member "name" of every element of `items`; the last one stays. A null Ref
// when there are no elements.
Ref last_name(PyObject* items) {
    Ref iter = host::check(PyObject_GetIter(items));
    Ref last;
    while (PyObject* item = PyIter_Next(iter.get())) {
        Ref element = Ref::steal(item);
        last = text_of_value(host::getitem(element.get(), "name").get());
    }
    if (PyErr_Occurred()) throw host::PyErrorSet{};
    return last;
}

// The names of the cast members that play a character, joined with ", ".
Ref cast_text(PyObject* details) {
    Ref names = host::check(PyList_New(0));
    if (host::contains(details, "credits")) {
        Ref credits = host::getitem(details, "credits");
        if (host::contains(credits.get(), "cast")) {
            Ref cast = host::getitem(credits.get(), "cast");
            Ref iter = host::check(PyObject_GetIter(cast.get()));
            while (PyObject* item = PyIter_Next(iter.get())) {
                Ref actor = Ref::steal(item);
                if (!host::contains(actor.get(), "character")) continue;
                Ref name = text_of_value(host::getitem(actor.get(), "name").get());
                host::check(PyList_Append(names.get(), name.get()));
            }
            if (PyErr_Occurred()) throw host::PyErrorSet{};
        }
    }
    Ref separator = host::str(", ");
    return host::check(PyUnicode_Join(separator.get(), names.get()));
}

}  // namespace

Facts look_up(PyObject* module, PyObject* key) {
    Query query = query_of(key);
    host::http::Options options = lookup_options(module);
    Ref url = search_url(module, query);
    Ref found = fetch_json(module, url.get(), options);

    // Only the first hit counts; without one there is nothing to ask for.
    if (!host::contains(found.get(), "results")) {
        host::raise(PyExc_LookupError, "the search answer has no results");
    }
    Ref results = host::getitem(found.get(), "results");
    Ref zero = host::integer(0);
    Ref first = host::getitem(results.get(), zero.get());
    if (!host::contains(first.get(), "id")) {
        host::raise(PyExc_LookupError, "the first search result has no id");
    }
    Ref movie_id = host::getitem(first.get(), "id");

    Ref url_2 = details_url(query, movie_id.get());
    Ref details = fetch_json(module, url_2.get(), options);

    Facts facts;
    if (host::contains(details.get(), "production_countries")) {
        facts.country = last_name(host::getitem(details.get(), "production_countries").get());
    }
    if (host::contains(details.get(), "overview")) {
        facts.description = text_of_value(host::getitem(details.get(), "overview").get());
    }
    if (host::contains(details.get(), "release_date")) {
        Ref year = host::getitem(details.get(), "release_date");
        // Only a date text has a year to cut; an array would slice into a list.
        if (!PyUnicode_Check(year.get())) {
            host::raise(PyExc_TypeError, "release_date is not a string");
        }
        Ref four = host::integer(4);
        Ref first_four = host::check(PySlice_New(nullptr, four.get(), nullptr));
        facts.date_years = text_of_value(host::getitem(year.get(), first_four.get()).get());
    }
    facts.cast = cast_text(details.get());
    if (host::contains(details.get(), "genres")) {
        facts.genre = last_name(host::getitem(details.get(), "genres").get());
    }
    return facts;
}

}  // namespace talvo_descr
