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
// pairs in ascending byte order of the keys. A read that fails is "err".
package main

import (
	"bufio"
	"bytes"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"os"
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

// Canonical output.

type out struct{ b strings.Builder }

func (o *out) tok(t string) {
	if o.b.Len() > 0 {
		o.b.WriteByte(' ')
	}
	o.b.WriteString(t)
}
func (o *out) str(s string) { o.tok("s" + hex.EncodeToString([]byte(s))) }
func (o *out) int(n int64)  { o.tok("i" + strconv.FormatInt(n, 10)) }
func (o *out) flag(b bool) {
	if b {
		o.tok("t")
	} else {
		o.tok("f")
	}
}
func (o *out) list(l []string) {
	if l == nil {
		o.tok("n")
		return
	}
	o.tok("l" + strconv.Itoa(len(l)))
	for _, s := range l {
		o.str(s)
	}
}
func sortedKeys[V any](m map[string]V) []string {
	keys := make([]string, 0, len(m))
	for k := range m {
		keys = append(keys, k)
	}
	sort.Strings(keys)
	return keys
}
func (o *out) strMap(m map[string]string) {
	if m == nil {
		o.tok("n")
		return
	}
	o.tok("m" + strconv.Itoa(len(m)))
	for _, k := range sortedKeys(m) {
		o.str(k)
		o.str(m[k])
	}
}
func (o *out) referral(r ReferralInfo) {
	o.int(r.Percent)
	o.str(r.Code)
	o.str(r.URL)
	o.str(r.BotURL)
	o.int(r.ReferralsCount)
	o.int(r.EarnedRub)
	o.int(r.BalanceRub)
}
func (o *out) config(c *ConfigPayload) {
	o.str(c.Brand)
	o.flag(c.Active)
	o.str(c.ExpiresAt)
	o.int(c.DaysLeft)
	o.str(c.DeviceToken)
	o.int(c.User.ID)
	o.str(c.User.Email)
	o.str(c.User.Display)
	o.str(c.User.TGUser)
	o.int(c.User.MaxDevices)
	o.int(c.Device.ID)
	o.str(c.Device.Name)
	o.str(c.Device.Platform)
	o.str(c.Device.VlessUUID)
	o.str(c.Device.Hy2Password)
	if c.Nodes == nil {
		o.tok("n")
	} else {
		o.tok("m" + strconv.Itoa(len(c.Nodes)))
		for _, k := range sortedKeys(c.Nodes) {
			n := c.Nodes[k]
			o.str(k)
			o.str(n.Host)
			o.int(n.Vless)
			o.int(n.AI)
			o.int(n.Hy2)
			o.str(n.SNI)
			o.str(n.PBK)
			o.str(n.SID)
			o.str(n.Hy2Obfs)
		}
	}
	o.list(c.Routing.AIDomains)
	o.list(c.Routing.DirectHeavyDomains)
	o.list(c.Routing.DirectRUDomains)
	o.list(c.Routing.RelayIPs)
	o.list(c.Routing.DirectIPs)
	o.strMap(c.Links)
	o.referral(c.Referral)
}
func (o *out) state(s *AppState) {
	o.str(s.DeviceToken)
	o.str(s.HardwareID)
	o.flag(s.VPNOn)
	o.flag(s.AIOn)
	o.flag(s.ABOn)
	o.flag(s.WasConnected)
}

// read reads doc as the program reads a document of this kind.
func read(kind string, doc []byte) string {
	var o out
	switch kind {
	case "config": // a reply body or the cache file: the whole record or nothing
		var c ConfigPayload
		if json.Unmarshal(doc, &c) != nil {
			return "err"
		}
		o.config(&c)
	case "state": // state.json over the defaults: what can be taken is taken
		s := AppState{AIOn: true}
		_ = json.Unmarshal(doc, &s)
		o.state(&s)
	case "manifest": // the update manifest: the whole map or nothing
		var m map[string]ManifestEntry
		if json.Unmarshal(doc, &m) != nil {
			return "err"
		}
		o.tok("m" + strconv.Itoa(len(m)))
		for _, k := range sortedKeys(m) {
			o.str(k)
			o.str(m[k].Version)
			o.str(m[k].URL)
		}
	case "login": // a local request body: the first value, what can be taken
		var r LoginRequest
		_ = json.NewDecoder(bytes.NewReader(doc)).Decode(&r)
		o.str(r.Code)
		o.str(r.Email)
		o.str(r.Password)
	case "toggles":
		var r TogglesRequest
		_ = json.NewDecoder(bytes.NewReader(doc)).Decode(&r)
		o.flag(r.VPNOn)
		o.flag(r.AIOn)
		o.flag(r.ABOn)
	case "detail": // a refusal: its "detail" text, or none when unreadable or empty
		var e ErrorReply
		if json.Unmarshal(doc, &e) != nil || e.Detail == "" {
			return "none"
		}
		o.str(e.Detail)
	default:
		fail("unknown kind %q", kind)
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
func (p *in) list() []string {
	n := p.count('l')
	if n < 0 {
		return nil
	}
	l := make([]string, 0, n)
	for i := 0; i < n; i++ {
		l = append(l, p.str())
	}
	return l
}
func (p *in) strMap() map[string]string {
	n := p.count('m')
	if n < 0 {
		return nil
	}
	m := make(map[string]string, n)
	for i := 0; i < n; i++ {
		k := p.str()
		m[k] = p.str()
	}
	return m
}
func (p *in) referral() ReferralInfo {
	return ReferralInfo{p.int(), p.str(), p.str(), p.str(), p.int(), p.int(), p.int()}
}
func (p *in) config() *ConfigPayload {
	c := &ConfigPayload{}
	c.Brand, c.Active, c.ExpiresAt, c.DaysLeft, c.DeviceToken = p.str(), p.flag(), p.str(), p.int(), p.str()
	c.User = UserInfo{p.int(), p.str(), p.str(), p.str(), p.int()}
	c.Device = DeviceConfig{p.int(), p.str(), p.str(), p.str(), p.str()}
	if n := p.count('m'); n >= 0 {
		c.Nodes = make(map[string]NodeConfig, n)
		for i := 0; i < n; i++ {
			k := p.str()
			c.Nodes[k] = NodeConfig{p.str(), p.int(), p.int(), p.int(), p.str(), p.str(), p.str(), p.str()}
		}
	}
	c.Routing = RoutingConfig{p.list(), p.list(), p.list(), p.list(), p.list()}
	c.Links = p.strMap()
	c.Referral = p.referral()
	return c
}

// status builds the status report as the map it is: key to value.
func (p *in) status() map[string]any {
	m := map[string]any{}
	for _, k := range []string{"ab_on", "ai_on", "connected", "connecting"} {
		m[k] = p.flag()
	}
	m["days_remaining"] = p.int()
	for _, k := range []string{"device_name", "exit_ip", "expires_at"} {
		m[k] = p.str()
	}
	m["is_root"] = p.flag()
	m["last_error"] = p.str()
	m["limit_error"] = p.str()
	m["logged_in"] = p.flag()
	m["logs"] = p.str()
	m["max_devices"] = p.int()
	m["platform"] = p.str()
	if p.flag() {
		r := p.referral()
		m["referral"] = &r
	} else {
		m["referral"] = nil
	}
	m["stage"] = p.str()
	m["sub_active"] = p.flag()
	m["update_available"] = p.flag()
	m["update_url"] = p.str()
	m["update_version"] = p.str()
	m["version"] = p.str()
	m["vpn_on"] = p.flag()
	return m
}

func write(kind string, p *in) string {
	var v any
	switch kind {
	case "config":
		v = p.config()
	case "state":
		v = &AppState{p.str(), p.str(), p.flag(), p.flag(), p.flag(), p.flag()}
	case "strmap": // request bodies and answers built as maps of texts
		v = p.strMap()
	case "status":
		v = p.status()
	default:
		fail("unknown kind %q", kind)
	}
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
