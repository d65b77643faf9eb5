// The gallery: every primitive of the design system, in the light and the
// dark scheme side by side. The screenshot tests compare it with stored
// references.
import { Badge, EmptyState, IconButton } from "../../design/components";
import {
  AddFolderIcon,
  ApprovalIcon,
  BranchIcon,
  CloseIcon,
  DeniedIcon,
  DoneIcon,
  EditIcon,
  ErrorIcon,
  FolderIcon,
  FolderOpenIcon,
  PinIcon,
  RunningIcon,
  SearchIcon,
  SendIcon,
  StoppedIcon,
  TerminalIcon,
} from "../../design/icons";
import "./gallery.css";

function Section({ title, children }: { title: string; children: preact.ComponentChildren }) {
  return (
    <section class="gallery-section">
      <h2>{title}</h2>
      <div class="gallery-items">{children}</div>
    </section>
  );
}

function Panel({ scheme }: { scheme: "light" | "dark" }) {
  return (
    <div class="gallery-panel" data-scheme={scheme}>
      <h1>{scheme === "light" ? "Claro" : "Escuro"}</h1>
      <Section title="Botões">
        <button type="button" class="btn btn-primary">
          <SendIcon class="icon-sm" aria-hidden />
          Enviar
        </button>
        <button type="button" class="btn">
          Cancelar
        </button>
        <button type="button" class="btn btn-danger">
          Negar
        </button>
        <button type="button" class="btn btn-ghost">
          Mais tarde
        </button>
        <button type="button" class="btn btn-sm">
          Pequeno
        </button>
        <button type="button" class="btn" disabled>
          Indisponível
        </button>
        <button type="button" class="btn gallery-focus">
          Com foco
        </button>
      </Section>
      <Section title="Botões de ícone">
        <IconButton icon={AddFolderIcon} label="Abrir pasta" />
        <IconButton icon={EditIcon} label="Editar" />
        <IconButton icon={PinIcon} label="Desafixar" class="pin-toggle on" pressed />
        <IconButton icon={CloseIcon} label="Fechar" />
        <IconButton icon={SearchIcon} label="Buscar" disabled />
      </Section>
      <Section title="Campos">
        <input class="input" type="text" placeholder="Buscar conversas…" />
        <input class="input" type="text" value="~/projetos/kestrun" />
        <select class="select" aria-label="Raciocínio">
          <option>medium</option>
        </select>
        <select class="select select-sm" aria-label="Modelo">
          <option>modelo-rápido</option>
        </select>
      </Section>
      <Section title="Abas">
        <div class="tabs gallery-tabs" role="tablist">
          <div class="tab active" role="tab" aria-selected>
            <span class="tab-label">Corrigir o build</span>
            <IconButton icon={CloseIcon} label="Fechar aba" />
          </div>
          <div class="tab" role="tab" aria-selected={false}>
            <span class="tab-label">Revisar testes</span>
            <IconButton icon={CloseIcon} label="Fechar aba" />
          </div>
        </div>
      </Section>
      <Section title="Linhas de lista">
        <ul class="gallery-list">
          <li class="list-row selected">
            <FolderIcon class="icon-sm muted" aria-hidden />
            <div class="list-row-main">
              <span class="list-row-title">kestrun</span>
              <span class="list-row-meta">~/projetos/kestrun · há 5 min</span>
            </div>
            <IconButton icon={PinIcon} label="Desafixar" class="pin-toggle on" pressed />
          </li>
          <li class="list-row">
            <FolderIcon class="icon-sm muted" aria-hidden />
            <div class="list-row-main">
              <span class="list-row-title">site-da-loja</span>
              <span class="list-row-meta">~/site-da-loja · ontem</span>
            </div>
            <IconButton icon={PinIcon} label="Fixar" />
          </li>
        </ul>
      </Section>
      <Section title="Selos">
        <Badge icon={RunningIcon} tone="accent">
          executando
        </Badge>
        <Badge icon={ApprovalIcon} tone="warning">
          aguardando aprovação
        </Badge>
        <Badge icon={DoneIcon} tone="success">
          concluída
        </Badge>
        <Badge icon={ErrorIcon} tone="danger">
          erro
        </Badge>
        <Badge icon={DeniedIcon}>negado</Badge>
        <Badge icon={StoppedIcon}>interrompida</Badge>
        <Badge icon={BranchIcon}>main</Badge>
      </Section>
      <Section title="Cartão">
        <div class="card gallery-card">
          <div class="card-title">
            <ApprovalIcon class="icon-md" aria-hidden />
            Quer usar bash
          </div>
          <pre class="gallery-code">npm test</pre>
          <div class="muted">
            <FolderIcon class="icon-sm" aria-hidden /> Roda em <span class="mono">~/projetos/kestrun</span>
          </div>
          <div class="card-actions">
            <button type="button" class="btn btn-primary">
              Permitir
            </button>
            <button type="button" class="btn">
              Negar
            </button>
          </div>
        </div>
      </Section>
      <Section title="Diálogo, dica e aviso">
        <div class="dialog" role="dialog" aria-label="Fechar a conversa?">
          <h3 class="dialog-title">Fechar a conversa?</h3>
          <div class="muted">O agente ainda está trabalhando nesta aba.</div>
          <div class="dialog-actions">
            <button type="button" class="btn">
              Cancelar
            </button>
            <button type="button" class="btn btn-danger">
              Fechar
            </button>
          </div>
        </div>
        <span class="tooltip" role="tooltip">
          Fixar <span class="kbd">Ctrl</span>+<span class="kbd">P</span>
        </span>
        <div class="toast toast-success" role="status">
          <DoneIcon class="icon-sm" aria-hidden /> Conversa copiada para o app.
        </div>
        <div class="toast toast-danger" role="alert">
          <ErrorIcon class="icon-sm" aria-hidden /> Não foi possível salvar.
        </div>
      </Section>
      <Section title="Vazio e carregando">
        <div class="gallery-empty">
          <EmptyState
            icon={FolderOpenIcon}
            title="Comece a conversa"
            facts={
              <>
                <Badge icon={FolderIcon}>
                  <span class="mono">~/projetos/kestrun</span>
                </Badge>
                <Badge icon={BranchIcon}>
                  <span class="mono">main</span>
                </Badge>
              </>
            }
          >
            Escreva abaixo o que o agente deve fazer nesta pasta.
          </EmptyState>
        </div>
        <div class="gallery-skeleton">
          <span class="skeleton" style={{ width: "70%" }} />
          <span class="skeleton" style={{ width: "90%" }} />
          <span class="skeleton" style={{ width: "45%" }} />
        </div>
        <div class="muted">
          <TerminalIcon class="icon-sm" aria-hidden /> <code>echo oi</code>
        </div>
      </Section>
    </div>
  );
}

export function Gallery() {
  return (
    <div class="gallery" data-gallery-ready>
      <Panel scheme="light" />
      <Panel scheme="dark" />
    </div>
  );
}
