// Command jsondiff reads and writes the program's JSON records with Go's
// encoding/json, whose conventions the program follows, so that a test can put
// the program's own reader and writer side by side with it.
//
// Usage: jsondiff read|write < cases > results
//
// read: each input line is "<kind> x<document in hex>"; each output line is the
// outcome of reading the document into the kind's record, as the program
// reads it (strictly, leniently, or only the first value), in the canonical
// form below.
//
// write: each input line is "<kind> <record in canonical form>"; each output line
// is "<json.Marshal in hex> <json.MarshalIndent with two spaces in hex>".
//
// Canonical form: space-separated tokens. A string is "s" and its bytes in hex,
// an integer "i" and its decimal value, a flag "t" or "f", an absent list or map
// "n", a list "l<count>" and its items, a map "m<count>" and its key and value
// pairs in ascending byte order of the keys, an optional record "t" and the
// record or "f". A record is its members in their order of declaration, a
// record within it in its place. A read that fails is "err".
package main

import (
	"bufio"
	"bytes"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"os"
	"reflect"
	"sort"
	"strconv"
	"strings"
)

type UserInfo struct {
	ID         int64  `json:"id"`
	Email      string `json:"email"`
	Display    string `json:"display_name"`
	TGUser     string `json:"telegram_username"`
	MaxDevices int64  `json:"max_devices"`
}

type DeviceConfig struct {
	ID          int64  `json:"id"`
	Name        string `json:"name"`
	Platform    string `json:"platform"`
	VlessUUID   string `json:"vless_uuid"`
	Hy2Password string `json:"hy2_password"`
}

type NodeConfig struct {
	Host    string `json:"host"`
	Vless   int64  `json:"vless_port"`
	AI      int64  `json:"ai_port"`
	Hy2     int64  `json:"hy2_port"`
	SNI     string `json:"sni"`
	PBK     string `json:"pbk"`
	SID     string `json:"sid"`
	Hy2Obfs string `json:"hy2_obfs"`
}

type RoutingConfig struct {
	AIDomains          []string `json:"ai_domains"`
	DirectHeavyDomains []string `json:"direct_heavy_domains"`
	DirectRUDomains    []string `json:"direct_ru_domains"`
	RelayIPs           []string `json:"relay_ips"`
	DirectIPs          []string `json:"direct_ips"`
}

type ReferralInfo struct {
	Percent        int64  `json:"percent"`
	Code           string `json:"code"`
	URL            string `json:"url"`
	BotURL         string `json:"bot_url"`
	ReferralsCount int64  `json:"referrals_count"`
	EarnedRub      int64  `json:"earned_rub"`
	BalanceRub     int64  `json:"balance_rub"`
}

type ConfigPayload struct {
	Brand       string                `json:"brand"`
	Active      bool                  `json:"active"`
	ExpiresAt   string                `json:"subscription_expires_at"`
	DaysLeft    int64                 `json:"days_remaining"`
	DeviceToken string                `json:"device_token,omitempty"`
	User        UserInfo              `json:"user"`
	Device      DeviceConfig          `json:"device"`
	Nodes       map[string]NodeConfig `json:"nodes"`
	Routing     RoutingConfig         `json:"routing"`
	Links       map[string]string     `json:"links"`
	Referral    ReferralInfo          `json:"referral"`
}

type AppState struct {
	DeviceToken  string `json:"device_token"`
	HardwareID   string `json:"hardware_id"`
	VPNOn        bool   `json:"vpn_on"`
	AIOn         bool   `json:"ai_on"`
	ABOn         bool   `json:"ab_on"`
	WasConnected bool   `json:"was_connected"`
}

type ManifestEntry struct {
	Version string `json:"version"`
	URL     string `json:"url"`
}

type LoginRequest struct {
	Code     string `json:"code"`
	Email    string `json:"email"`
	Password string `json:"password"`
}

type TogglesRequest struct {
	VPNOn bool `json:"vpn_on"`
	AIOn  bool `json:"ai_on"`
	ABOn  bool `json:"ab_on"`
}

type ErrorReply struct {
	Detail string `json:"detail"`
}

// StatusReport is the status report's members in their order in the canonical
// form; it is written as the map it is (see members).
type StatusReport struct {
	ABOn            bool          `json:"ab_on"`
	AIOn            bool          `json:"ai_on"`
	Blocked         bool          `json:"blocked"`
	Connected       bool          `json:"connected"`
	Connecting      bool          `json:"connecting"`
	DaysRemaining   int64         `json:"days_remaining"`
	DeviceName      string        `json:"device_name"`
	ExitIP          string        `json:"exit_ip"`
	ExpiresAt       string        `json:"expires_at"`
	IsRoot          bool          `json:"is_root"`
	LastError       string        `json:"last_error"`
	LimitError      string        `json:"limit_error"`
	LoggedIn        bool          `json:"logged_in"`
	Logs            string        `json:"logs"`
	MaxDevices      int64         `json:"max_devices"`
	Platform        string        `json:"platform"`
	Referral        *ReferralInfo `json:"referral"`
	SessionEnded    bool          `json:"session_ended"`
	Stage           string        `json:"stage"`
	SubActive       bool          `json:"sub_active"`
	TunnelVerified  bool          `json:"tunnel_verified"`
	UpdateAvailable bool          `json:"update_available"`
	UpdateURL       string        `json:"update_url"`
	UpdateVersion   string        `json:"update_version"`
	Version         string        `json:"version"`
	VPNOn           bool          `json:"vpn_on"`
}

// One function prints any record in canonical form and one reads any record
// back, so that a member added to a record is in both directions at once.

type out struct{ b strings.Builder }

func (o *out) tok(t string) {
	if o.b.Len() > 0 {
		o.b.WriteByte(' ')
	}
	o.b.WriteString(t)
}

// value prints v in canonical form. An optional record (a pointer) is a flag,
// then the record when it is there.
func (o *out) value(v reflect.Value) {
	switch v.Kind() {
	case reflect.String:
		o.tok("s" + hex.EncodeToString([]byte(v.String())))
	case reflect.Int64:
		o.tok("i" + strconv.FormatInt(v.Int(), 10))
	case reflect.Bool:
		if v.Bool() {
			o.tok("t")
		} else {
			o.tok("f")
		}
	case reflect.Slice:
		if v.IsNil() {
			o.tok("n")
			return
		}
		o.tok("l" + strconv.Itoa(v.Len()))
		for i := 0; i < v.Len(); i++ {
			o.value(v.Index(i))
		}
	case reflect.Map:
		if v.IsNil() {
			o.tok("n")
			return
		}
		o.entries(v)
	case reflect.Struct:
		for i := 0; i < v.NumField(); i++ {
			o.value(v.Field(i))
		}
	case reflect.Pointer:
		o.value(reflect.ValueOf(!v.IsNil()))
		if !v.IsNil() {
			o.value(v.Elem())
		}
	default:
		fail("no canonical form for %s", v.Type())
	}
}

// entries prints a map's count, then its keys and values in ascending byte
// order of the keys.
func (o *out) entries(m reflect.Value) {
	keys := make([]string, 0, m.Len())
	for _, k := range m.MapKeys() {
		keys = append(keys, k.String())
	}
	sort.Strings(keys)
	o.tok("m" + strconv.Itoa(len(keys)))
	for _, k := range keys {
		o.value(reflect.ValueOf(k))
		o.value(m.MapIndex(reflect.ValueOf(k)))
	}
}

// How much of a document the program takes for a record.
type taking int

const (
	whole   taking = iota // the whole record or nothing: a failed read is "err"
	lenient               // over the defaults, what can be taken is taken
	first                 // the first value only, what can be taken
)

// The records the program reads, each new with the program's defaults, and how
// it reads them.
var readKinds = map[string]struct {
	record func() any
	take   taking
}{
	"config":   {func() any { return &ConfigPayload{} }, whole},        // a reply body or the cache file
	"state":    {func() any { return &AppState{AIOn: true} }, lenient}, // state.json
	"manifest": {func() any { return &map[string]ManifestEntry{} }, whole},
	"login":    {func() any { return &LoginRequest{} }, first}, // the local request bodies
	"toggles":  {func() any { return &TogglesRequest{} }, first},
}

// read reads doc as the program reads a document of this kind.
func read(kind string, doc []byte) string {
	var o out
	if kind == "detail" { // a refusal: its "detail" text, or none when unreadable or empty
		var e ErrorReply
		if json.Unmarshal(doc, &e) != nil || e.Detail == "" {
			return "none"
		}
		o.value(reflect.ValueOf(e.Detail))
		return "ok " + o.b.String()
	}
	k, ok := readKinds[kind]
	if !ok {
		fail("unknown kind %q", kind)
	}
	rec := k.record()
	switch k.take {
	case whole:
		if json.Unmarshal(doc, rec) != nil {
			return "err"
		}
	case lenient:
		_ = json.Unmarshal(doc, rec)
	case first:
		_ = json.NewDecoder(bytes.NewReader(doc)).Decode(rec)
	}
	v := reflect.ValueOf(rec).Elem()
	if v.Kind() == reflect.Map {
		o.entries(v) // a document that is null is a map without entries, never an absent one
	} else {
		o.value(v)
	}
	return "ok " + o.b.String()
}

// Canonical input, for the writer.

type in struct {
	toks []string
	pos  int
}

func (p *in) next() string {
	if p.pos >= len(p.toks) {
		fail("record ends early")
	}
	p.pos++
	return p.toks[p.pos-1]
}
func (p *in) str() string {
	t := p.next()
	if t == "" || t[0] != 's' {
		fail("want a string, got %q", t)
	}
	b, err := hex.DecodeString(t[1:])
	if err != nil {
		fail("bad string %q", t)
	}
	return string(b)
}
func (p *in) int() int64 {
	t := p.next()
	n, err := strconv.ParseInt(strings.TrimPrefix(t, "i"), 10, 64)
	if err != nil || t[0] != 'i' {
		fail("want an integer, got %q", t)
	}
	return n
}
func (p *in) flag() bool { return p.next() == "t" }
func (p *in) count(kind byte) int {
	t := p.next()
	if t == "n" {
		return -1
	}
	n, err := strconv.Atoi(t[1:])
	if err != nil || t[0] != kind {
		fail("want a count, got %q", t)
	}
	return n
}

// value reads the canonical form of v's type into v, as out.value prints it.
func (p *in) value(v reflect.Value) {
	switch v.Kind() {
	case reflect.String:
		v.SetString(p.str())
	case reflect.Int64:
		v.SetInt(p.int())
	case reflect.Bool:
		v.SetBool(p.flag())
	case reflect.Slice:
		n := p.count('l')
		if n < 0 {
			return
		}
		v.Set(reflect.MakeSlice(v.Type(), n, n))
		for i := 0; i < n; i++ {
			p.value(v.Index(i))
		}
	case reflect.Map:
		n := p.count('m')
		if n < 0 {
			return
		}
		v.Set(reflect.MakeMapWithSize(v.Type(), n))
		for i := 0; i < n; i++ {
			k := p.str()
			e := reflect.New(v.Type().Elem()).Elem()
			p.value(e)
			v.SetMapIndex(reflect.ValueOf(k), e)
		}
	case reflect.Struct:
		for i := 0; i < v.NumField(); i++ {
			p.value(v.Field(i))
		}
	case reflect.Pointer:
		if p.flag() {
			v.Set(reflect.New(v.Type().Elem()))
			p.value(v.Elem())
		}
	default:
		fail("no canonical form for %s", v.Type())
	}
}

// record reads a record of type T.
func record[T any](p *in) *T {
	var r T
	p.value(reflect.ValueOf(&r).Elem())
	return &r
}

// members is a record as the map it is, its members' names to their values:
// the writer then puts the members in order itself, as it does for any map.
func members(rec any) map[string]any {
	v := reflect.ValueOf(rec).Elem()
	m := make(map[string]any, v.NumField())
	for i := 0; i < v.NumField(); i++ {
		m[v.Type().Field(i).Tag.Get("json")] = v.Field(i).Interface()
	}
	return m
}

// The records the program writes, each made from its canonical form.
var writeKinds = map[string]func(p *in) any{
	"config": func(p *in) any { return record[ConfigPayload](p) },
	"state":  func(p *in) any { return record[AppState](p) },
	"strmap": func(p *in) any { return record[map[string]string](p) }, // request bodies, answers
	"status": func(p *in) any { return members(record[StatusReport](p)) },
}

func write(kind string, p *in) string {
	build, ok := writeKinds[kind]
	if !ok {
		fail("unknown kind %q", kind)
	}
	v := build(p)
	if p.pos != len(p.toks) {
		fail("%d tokens left over", len(p.toks)-p.pos)
	}
	compact, err := json.Marshal(v)
	if err != nil {
		fail("marshal: %v", err)
	}
	indented, err := json.MarshalIndent(v, "", "  ")
	if err != nil {
		fail("marshal: %v", err)
	}
	return hex.EncodeToString(compact) + " " + hex.EncodeToString(indented)
}

func fail(format string, args ...any) {
	fmt.Fprintf(os.Stderr, "jsondiff: "+format+"\n", args...)
	os.Exit(2)
}

func main() {
	if len(os.Args) != 2 || (os.Args[1] != "read" && os.Args[1] != "write") {
		fail("usage: jsondiff read|write < cases")
	}
	mode := os.Args[1]
	sc := bufio.NewScanner(os.Stdin)
	sc.Buffer(make([]byte, 1<<20), 64<<20)
	w := bufio.NewWriter(os.Stdout)
	defer w.Flush()
	for sc.Scan() {
		fields := strings.Fields(sc.Text())
		if len(fields) == 0 {
			fail("empty line")
		}
		if mode == "read" {
			if len(fields) != 2 {
				fail("want <kind> <hex>")
			}
			doc, err := hex.DecodeString(strings.TrimPrefix(fields[1], "x"))
			if err != nil {
				fail("bad hex: %v", err)
			}
			fmt.Fprintln(w, read(fields[0], doc))
		} else {
			fmt.Fprintln(w, write(fields[0], &in{toks: fields[1:]}))
		}
	}
	if err := sc.Err(); err != nil {
		fail("reading the cases: %v", err)
	}
}
