# The Windows ZIP's HTML page of a program, from mandoc's rendering of its
# man page: a note for Windows users at the head of the page, and each
# reference to a page that the ZIP does not hold (systemctl(1), say) as plain
# text instead of a link that would lead nowhere.
#
#   cmake -DIN=rendered.html -DOUT=page.html -DPAGES=a.1.html,b.1.html -P windows-page.cmake
#
# PAGES: the pages that the ZIP holds, comma-separated. The page's own name
# (OUT's file name) chooses its note.
cmake_minimum_required(VERSION 3.25)
get_filename_component(page ${OUT} NAME)
string(REPLACE "," ";" pages "${PAGES}")

set(common "this ZIP holds the program as <b>@EXE@</b>, beside this page: where the page \
says <b>@NAME@</b>, read <b>@EXE@</b>, run from a Command Prompt in that folder \
(<code>.\\@EXE@</code> in PowerShell). A <code>$</code> or <code>#</code> before a command \
is a Linux shell's prompt and not part of it. Lines end in CR LF on Windows; the other \
differences are under CAVEATS. README.txt, beside this page, is the getting-started guide \
for Windows.")
if(page STREQUAL "holepunch-server.1.html")
  set(exe server.exe)
  set(extra "The examples with <code>systemctl</code>, <code>journalctl</code> and \
<code>nft</code>, and the service unit, are Linux's: on Windows start server.exe again for \
each pair, and let port 4567 in with the <code>netsh advfirewall</code> lines of README.txt. \
The pages that this one names for them (systemctl(1), journalctl(1), systemd.exec(5)) are \
Linux pages and not in this ZIP.")
elseif(page STREQUAL "holepunch-client.1.html")
  set(exe client.exe)
  set(extra "The examples work the same in a Command Prompt, with server.exe for \
holepunch-server. The client needs no firewall rule; Windows may ask once whether to let \
client.exe accept a TCP connection (see CAVEATS).")
elseif(page STREQUAL "holepunch-netcheck.1.html")
  set(exe netcheck.exe)
  set(extra "The first example's coturn server runs on a Linux host. The lines of the \
examples broken with a backslash are one command: on Windows write each on one line; the \
last one pipes into <code>python3</code>, which Windows has only once Python is installed \
(there as <code>py</code>).")
elseif(page STREQUAL "holepunch-cat.1.html")
  set(exe holepunch-cat.exe)
  set(extra "On Windows <code>-e</code> runs its command through <code>cmd.exe /c</code>. \
The examples' <code>&lt;</code> and <code>&gt;</code> work the same in a Command Prompt; \
<code>&lt;/dev/null</code> is <code>&lt;NUL</code> there. Windows may ask once whether to \
let holepunch-cat.exe accept a TCP connection (see holepunch-client.1.html). Ctrl+Z and \
Enter end console input.")
else()
  message(FATAL_ERROR "no Windows note for the page ${page}")
endif()
string(REGEX REPLACE "\\.1\\.html$" "" name "${page}")
string(REPLACE "@EXE@" "${exe}" common "${common}")
string(REPLACE "@NAME@" "${name}" common "${common}")
set(note "<div class=\"windows-note\" style=\"border: 1px solid #999; padding: 0.5em 1em; \
margin-bottom: 1em;\">\n<p><b>On Windows</b>: ${common}</p>\n<p>${extra}</p>\n</div>\n")

file(READ ${IN} html)
string(FIND "${html}" "<body>\n" body)
if(body EQUAL -1)
  message(FATAL_ERROR "${IN}: no <body> to put the Windows note after")
endif()
string(REPLACE "<body>\n" "<body>\n${note}" html "${html}")

string(REGEX MATCHALL "<a class=\"Xr\" href=\"[^\"]*\">[^<]*</a>" links "${html}")
list(REMOVE_DUPLICATES links)
foreach(link IN LISTS links)
  string(REGEX REPLACE "^<a class=\"Xr\" href=\"([^\"]*)\">.*$" "\\1" target "${link}")
  string(REGEX REPLACE "^<a [^>]*>(.*)</a>$" "\\1" label "${link}")
  if(NOT target IN_LIST pages)
    string(REPLACE "${link}" "<span class=\"Xr\">${label}</span>" html "${html}")
  endif()
endforeach()
file(WRITE ${OUT} "${html}")
