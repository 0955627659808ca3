# Rewrites a program's --help for help2man, which takes the synopsis from
# "Usage:" and each further form from a line starting "or:": the first
# paragraph's forms each become one line, however they are wrapped.
NR == 1 { sub(/^usage:/, "Usage:"); form = $0; next }
form != "" && /^ +velmora-/ { print form; sub(/^ +/, "  or:  "); form = $0; next }
form != "" && /^ +/ { sub(/^ +/, " "); form = form $0; next }
form != "" { print form; form = "" }
{ print }
END { if (form != "") print form }
