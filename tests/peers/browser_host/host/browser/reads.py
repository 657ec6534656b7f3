"""The read operations of the stand-in's executor: the visible mail page, a
search, one message, the visible disk and calendar and one file's text.

Control keys (read anew at every request):
  items            the rows of every list when no key below names them
  mail_items       rows of "mail.list" ({"subject", "sender", "ref"})
  search_items     rows of "mail.search" (mail_items when absent)
  results_verified  what "mail.search" reports (true by default)
  empty_verified   what every list reports (false by default)
  messages         {ref: [{"from", "subject", "id", "text"}]} of "mail.read"
  message_source   the "source" of "mail.read" ({"url": ...} by default;
                   null leaves it out)
  message_read     members laid over the "mail.read" reply ("visible_only"
                   and "truncated" among them); a null member is left out
  files            rows of "files.list" ({"display_text", "file_ref"})
  events           rows of "calendar.list" ({"display_text"})
  file_texts       {file_ref: text} of "files.read"
"""


class Reads:
    def __init__(self, control):
        self.control = control

    def execute(self, connection, operation, args):
        """The reply of a read operation, or None for any other."""
        settings = self.control()
        empty = settings.get("empty_verified", False) is True
        if operation == "mail.list":
            return {"items": settings.get("mail_items", settings.get("items", [])), "empty_verified": empty,
                    "resource": "mail"}
        if operation == "mail.search":
            rows = settings.get("search_items", settings.get("mail_items", settings.get("items", [])))
            return {"items": rows, "query": args.get("query"), "empty_verified": empty,
                    "results_verified": settings.get("results_verified", True), "resource": "mail"}
        if operation == "mail.read":
            ref = str(args.get("ref"))
            messages = settings.get("messages", {}).get(ref)
            if messages is None:
                messages = [{"from": "sender@example.test", "subject": "Письмо " + ref, "id": ref,
                             "text": "Текст " + ref}]
            reply = {"ref": args.get("ref"), "text": "Текст " + ref, "messages": messages,
                     "visible_only": True, "truncated": False}
            source = settings.get("message_source", {"url": "https://mail.example.test/" + ref})
            if source is not None:
                reply["source"] = source
            # Members a test lays over the reply; a null one is left out.
            for key, value in settings.get("message_read", {}).items():
                if value is None:
                    reply.pop(key, None)
                else:
                    reply[key] = value
            return reply
        if operation in ("files.list", "calendar.list"):
            key = "files" if operation == "files.list" else "events"
            return {"items": settings.get(key, settings.get("items", [])), "empty_verified": empty,
                    "resource": operation.partition(".")[0]}
        if operation == "files.read":
            ref = str(args.get("ref"))
            text = settings.get("file_texts", {}).get(ref, "Текст файла " + ref)
            return {"ref": args.get("ref"), "text": text,
                    "source": {"provider": connection.get("provider") or "site", "object_id": ref}}
        return None
