// The book routes: the registered books, a book's chapters (its games in
// id order), one chapter as a game view, and deleting a book. `{name}`
// comes from the path, percent-decoded by the router.
#include <nlohmann/json.hpp>

#include "server/app_state.h"
#include "server/fields.h"
#include "server/json_views.h"
#include "server/routes.h"
#include "store/game_list.h"

namespace server::routes {

namespace {

using nlohmann::json;

// A book lists at most this many chapters.
constexpr size_t kMaxChapters = 5000;

}  // namespace

RouteResult books(const RouteCall& call) {
  std::vector<Book> books = call.state->dbs.lock()->books();
  json list = json::array();
  for (auto& b : books) list.push_back(json{{"name", std::move(b.name)}, {"title", std::move(b.title)}});
  return json{{"books", std::move(list)}};
}

RouteResult book_chapters(const RouteCall& call) {
  const std::string& name = call.texts[0];
  std::shared_ptr<store::Db> book;
  {
    auto dbs = call.state->dbs.lock();
    if (!dbs->is_book(name)) return text_failure("geen boek");
    book = TRY(dbs->get(name));
  }
  auto items = store::list_games(*book, store::GamesQuery{store::GamesQuery::ByIdAsc{}}, 0, kMaxChapters);
  if (!items) return text_failure(items.error().to_string());
  json chapters = json::array();
  for (const auto& item : *items) {
    chapters.push_back(json{{"id", item.id}, {"title", item.meta.white}, {"result", item.meta.result}});
  }
  return json{{"chapters", std::move(chapters)}};
}

RouteResult book_chapter(const RouteCall& call) {
  // Any database name reads here, not only a book's.
  std::shared_ptr<store::Db> db = TRY(call.state->dbs.lock()->get(call.texts[0]));
  auto view = game_view_text(*db, call.numbers[0]);
  if (!view) return text_failure(view.error().to_string());
  if (!*view) return text_failure("hoofdstuk niet gevonden");
  return Answer::from_text(**std::move(view));
}

RouteResult book_delete(const RouteCall& call) {
  const std::string& name = call.texts[0];
  bool was_active = false;
  {
    auto dbs = call.state->dbs.lock();
    if (!dbs->is_book(name)) return text_failure("geen boek");
    was_active = dbs->active_name() == name;
    TRY_VOID(dbs->delete_db(name));
  }
  // Deleting the active book made the main database active: an answer
  // cached for the book would otherwise be shown for the main database.
  if (was_active) call.state->start_cache.clear();
  return json{{"ok", true}};
}

}  // namespace server::routes
