"""Executor steps of the browser host stand-in that the assistant's reads use.

Answered here (every other step falls through to connections.py):
  <resource>.extended    action "attachments" when the control names them:
                         {"items": [{"attachment_ref", "name", "size"}],
                         "complete_verified"}

Control keys (read anew at every request):
  attachments    the items the "attachments" action lists; without it the
                 action lists the mailbox's attachments (artifacts.py)
"""


def attachments(control):
    return {"items": control.get("attachments", []), "complete_verified": True}


def answer(control, operation, step, args):
    """The reply of one executor step, or None when connections.py answers it."""
    if operation.endswith(".extended") and step == "attachments" and "attachments" in control:
        return attachments(control)
    return None
