# The WS-Management handler behind lighttpd in the real-server test: a CGI
# program that answers a power-on request as AMT firmware does, relating its
# reply to the request's message id.
import os
import re
import sys

length = int(os.environ.get("CONTENT_LENGTH") or 0)
body = sys.stdin.buffer.read(length).decode("utf-8", "replace")
match = re.search(r"<a:MessageID>(uuid:[0-9a-f]{32})</a:MessageID>", body)
if os.environ.get("REQUEST_METHOD") != "POST" or "RequestPowerStateChange_INPUT" not in body or not match:
    sys.stdout.write("Status: 400 Bad Request\r\nContent-Type: text/plain\r\n\r\nnot a power-on\n")
    sys.exit(0)
reply = (
    '<?xml version="1.0" encoding="UTF-8"?>'
    '<a:Envelope xmlns:a="http://www.w3.org/2003/05/soap-envelope" '
    'xmlns:b="http://schemas.xmlsoap.org/ws/2004/08/addressing" '
    'xmlns:c="http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd" '
    'xmlns:g="http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_PowerManagementService">'
    "<a:Header><b:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</b:To>"
    "<b:RelatesTo>" + match.group(1) + "</b:RelatesTo>"
    "<b:Action a:mustUnderstand=\"true\">http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/"
    "CIM_PowerManagementService/RequestPowerStateChangeResponse</b:Action>"
    "<b:MessageID>uuid:00000000-8086-8086-8086-000000000101</b:MessageID>"
    "<c:ResourceURI>http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_PowerManagementService</c:ResourceURI>"
    "</a:Header><a:Body><g:RequestPowerStateChange_OUTPUT><g:ReturnValue>0</g:ReturnValue>"
    "</g:RequestPowerStateChange_OUTPUT></a:Body></a:Envelope>"
)
sys.stdout.write("Status: 200 OK\r\nContent-Type: application/soap+xml;charset=UTF-8\r\n\r\n" + reply)
