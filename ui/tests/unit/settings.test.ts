import { describe, expect, it } from 'vitest'
import { nextTick } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import { defaultBypassConfig } from '@/lib/engine'
import { useBypassStore } from '@/stores/bypass'
import { checkDohUrl, useSettingsStore } from '@/stores/settings'
import { sandboxStores } from './store-sandbox'
import { engineBridge } from './fake-bridge'

sandboxStores()

describe('checkDohUrl', () => {
  const refused = { error: 'Give an https:// address of a DNS-over-HTTPS server, for example https://dns.example/dns-query.' }
  it.each([
    ['a provider URL', 'https://dns.example/dns-query', { url: 'https://dns.example/dns-query' }],
    ['an address with a port, spaces around', '  https://192.0.2.53:8443/dns-query ', { url: 'https://192.0.2.53:8443/dns-query' }],
    ['no path (the engine adds /dns-query)', 'https://dns.example', { url: 'https://dns.example' }],
    ['plain http', 'http://dns.example/dns-query', refused],
    ['a user part', 'https://me@dns.example/dns-query', refused],
    ['a query', 'https://dns.example/dns-query?dns=x', refused],
    ['a fragment', 'https://dns.example/dns-query#x', refused],
    ['not a URL', 'dns.example', refused],
    ['too long', `https://dns.example/${'a'.repeat(500)}`, refused],
  ])('%s', (_name, typed, want) => {
    expect(checkDohUrl(typed)).toEqual(want)
  })
})

describe('the settings file', () => {
  const file = {
    bypass: { port: 19000, strategy: 'oob', splitDelayMs: 8, doh: false, systemProxy: true },
    startBypass: true,
    mode: 'tunnel',
    rememberWindow: false,
    window: null,
    language: null,
  }

  it('is the truth inside the app: engine settings, mode and switches follow it', async () => {
    engineBridge().on('settings_get', () => structuredClone(file)).install()
    const settings = useSettingsStore()
    await settings.load()
    expect(useBypassStore().config).toEqual({ ...defaultBypassConfig, ...file.bypass })
    expect(settings.app).toEqual({ startBypass: true, mode: 'vpn', rememberWindow: false, language: null })
    expect(settings.error).toBeNull()
  })

  it('a choice the page made before there was a file moves into it, once', async () => {
    localStorage.setItem('halvane.bypass.config', JSON.stringify({ strategy: 'sni-middle' }))
    const bridge = engineBridge().on('settings_get', () => structuredClone(file)).install()
    await useSettingsStore().load()
    expect(bridge.calls.find((c) => c.command === 'settings_set')!.args).toEqual({
      settings: { bypass: { ...defaultBypassConfig, strategy: 'sni-middle' } },
    })
    expect(useBypassStore().config.strategy).toBe('sni-middle')
    // What the page kept stays as it was once every write has run.
    await nextTick()
    expect(JSON.parse(localStorage.getItem('halvane.bypass.config')!)).toEqual({ strategy: 'sni-middle' })

    setActivePinia(createPinia())
    await useSettingsStore().load()
    expect(useBypassStore().config.strategy).toBe('oob')
  })

  it('writes only what changed, the mode in the file’s words; a refused write shows why', async () => {
    const bridge = engineBridge().install()
    const settings = useSettingsStore()
    await settings.save({ mode: 'vpn', startBypass: true })
    await settings.saveBypass({ port: 18081 })
    expect(bridge.calls.filter((c) => c.command === 'settings_set').map((c) => c.args.settings)).toEqual([
      { mode: 'tunnel', startBypass: true },
      { bypass: { ...defaultBypassConfig, port: 18081 } },
    ])
    bridge.on('settings_set', () => Promise.reject('cannot write the settings `/x/settings.json`: rename: No space left on device'))
    await settings.save({ rememberWindow: false })
    expect(settings.error).toBe('cannot write the settings `/x/settings.json`: rename: No space left on device')
    // The page keeps the change for itself either way.
    expect(JSON.parse(localStorage.getItem('halvane.settings')!).rememberWindow).toBe(false)
  })

  it('in a browser the page keeps them itself', async () => {
    const settings = useSettingsStore()
    await settings.load()
    await settings.save({ mode: 'vpn' })
    setActivePinia(createPinia())
    expect(useSettingsStore().app.mode).toBe('vpn')
  })
})
